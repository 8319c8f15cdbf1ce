// OBJECT_FORMAT_CONST spec: replaces the top value x by format(x, spec), the
// spec being the instruction's constant.
#include "object_ops.h"

#include "format_fast.h"

// A spec that is not a str is refused as qel_format_const_spec refuses it.
static PyObject *object_format_const(PyObject *x, const QelOp *op) {
    PyObject *spec = op->u.obj;
    if (!PyUnicode_Check(spec)) [[unlikely]]
        return qel_format_const_spec(x, spec);
    return qel_format(x, spec);
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_FORMAT_CONST, object_format_const)
