#include "opcode/pending.h"

#include "eval/eval_iter.h"

// Raises the error of a service whose unit is not linked yet.
[[gnu::cold]] static void pending_missing(const char *what) {
    PyErr_Format(PyExc_SystemError, "%s is not available yet", what);
}

QEL_LATER PyObject *qel_iter_acquire(PyObject *iterable) {
    pending_missing("qel_iter_acquire");
    return nullptr;
}

// The iteration requests that OBJECT_NEXT steps.
QEL_LATER QelIterRequestStatus QelIterRequest_Next(QelEvalState *es, QelDynNode *node,
                                                   PyObject *send_val, PyObject **fast_out) {
    *fast_out = nullptr;
    pending_missing("QelIterRequest_Next");
    return QEL_IREQ_ERROR;
}

QEL_LATER QelGetNextResult next_from_python_async_iter(QelEvalState *es, PyObject **await_out,
                                                       PyObject *iter, PyObject **result_out,
                                                       PyObject *awaitable) {
    Py_XDECREF(awaitable);
    pending_missing("next_from_python_async_iter");
    return GET_NEXT_ERROR;
}
