// OBJECT_REPR: replaces the top value by its printed form in the language's
// own notation (not the host's repr).
#include "object_ops.h"

#include "../utils.h"

static PyObject *object_repr(PyObject *x, const QelOp *) { return QelUtils_Repr(x); }

QEL_OBJECT_UNARY_HANDLER(OBJECT_REPR, object_repr)
