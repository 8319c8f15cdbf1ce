// OBJECT_LEN: replaces the top value by its length as an int.
#include "object_ops.h"

static PyObject *object_len(PyObject *x, const QelOp *) {
    Py_ssize_t n = PyObject_Size(x);
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_LEN, object_len)
