// OBJECT_DIR: replaces the top value by the list of its attribute names, as
// the host's dir() gives them.
#include "object_ops.h"

static PyObject *object_dir(PyObject *x, const QelOp *) { return PyObject_Dir(x); }

QEL_OBJECT_UNARY_HANDLER(OBJECT_DIR, object_dir)
