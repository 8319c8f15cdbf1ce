// OBJECT_TRUTH: replaces the top value by its truth as True or False.
#include "object_ops.h"

static PyObject *object_truth(PyObject *x, const QelOp *) {
    int r = PyObject_IsTrue(x);
    if (r < 0) return nullptr;
    return Py_NewRef(r ? Py_True : Py_False);
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_TRUTH, object_truth)
