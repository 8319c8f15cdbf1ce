// Iteration requests of the receiver nodes (FOREACH, NEXT, YIELD_FROM).
#include "dynchain.h"

#include "evaluated.h"

// A native provider is an object of the evaluated base type whose resolved
// static base has a step slot; otherwise the host protocols decide.
void qel_dyn_iter_request_bind_iter(QelIterRequest *req, PyObject *iter) {
    req->iter = iter;
    req->islots = nullptr;
    req->kind = QEL_IREQ_KIND_NONE;
    if (!iter) return;
    QelIterSlots *slots;
    if (QelIter_CheckSlots(iter, &slots)) {
        req->islots = slots;
        req->kind = QEL_IREQ_KIND_NATIVE;
        return;
    }
    PyTypeObject *type = Py_TYPE(iter);
    if (type->tp_as_async && type->tp_as_async->am_anext)
        req->kind = QEL_IREQ_KIND_ASYNC;
    else if (PyIter_Check(iter))
        req->kind = QEL_IREQ_KIND_SYNC;
}
