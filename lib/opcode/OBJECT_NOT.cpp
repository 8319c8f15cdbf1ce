// OBJECT_NOT: replaces the top value by True when it is false, else False.
#include "object_ops.h"

static PyObject *object_not(PyObject *x, const QelOp *) {
    int r = PyObject_Not(x);
    if (r < 0) return nullptr;
    return Py_NewRef(r ? Py_True : Py_False);
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_NOT, object_not)
