// OBJECT_BIT_INVERT: replaces the top value x by ~x.
#include "object_ops.h"

static PyObject *object_bit_invert(PyObject *x, const QelOp *) { return PyNumber_Invert(x); }

QEL_OBJECT_UNARY_HANDLER(OBJECT_BIT_INVERT, object_bit_invert)
