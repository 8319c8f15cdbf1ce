#include "opcode/pending.h"

// Raises the error of a service whose unit is not linked yet.
[[gnu::cold]] static void pending_missing(const char *what) {
    PyErr_Format(PyExc_SystemError, "%s is not available yet", what);
}

QEL_LATER QelOpResult object_next_step(QelEvalState *es, PyObject *iterator, PyObject *dflt,
                                           uint32_t n) {
    Py_XDECREF(iterator);
    Py_XDECREF(dflt);
    pending_missing("object_next_step");
    return qel_op_result(QEL_RES_RAISE);
}
