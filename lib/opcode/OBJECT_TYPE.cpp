// OBJECT_TYPE: replaces the top value by its type.
#include "object_ops.h"

static PyObject *object_type(PyObject *x, const QelOp *) {
    return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(x)));
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_TYPE, object_type)
