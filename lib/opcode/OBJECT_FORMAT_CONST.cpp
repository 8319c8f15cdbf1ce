// OBJECT_FORMAT_CONST spec: replaces the top value x by format(x, spec), the
// spec being the instruction's constant.
#include "object_ops.h"

static PyObject *object_format_const(PyObject *x, const QelOp *op) {
    return qel_format_const_spec(x, op->u.obj);
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_FORMAT_CONST, object_format_const)
