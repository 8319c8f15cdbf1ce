// OBJECT_VARS: replaces the top value by its "__dict__", as the host's vars()
// does; an object without one raises the TypeError vars() raises.
#include "object_ops.h"

static PyObject *object_vars(PyObject *x, const QelOp *) {
    PyObject *d = PyObject_GetAttrString(x, "__dict__");
    if (!d && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_SetString(PyExc_TypeError, "vars() argument must have __dict__ attribute");
    }
    return d;
}

QEL_OBJECT_UNARY_HANDLER(OBJECT_VARS, object_vars)
