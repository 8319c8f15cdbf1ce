// Iteration receivers: the FOREACH, NEXT and YIELD_FROM nodes that ask an
// iterator for items and receive the items and the end of an installed
// generator span. Classifying an iterator into a request, finding the
// receiver a yield goes to, the two delivery dispatchers and the small
// queries the evaluator makes of a receiver live here; the per-kind
// deliveries live with their kinds.
#include "dynchain.h"

#include "evaluated.h"
#include "iter.h"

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

// The request a receiver kind carries, or NULL for other kinds.
static QelIterRequest *node_request(QelDynNode *node) {
    switch (node->kind) {
    case QEL_DYN_FOREACH: return &node->u.foreach.req;
    case QEL_DYN_NEXT: return &node->u.next.req;
    case QEL_DYN_YIELD_FROM: return &node->u.yield_from.req;
    default: return nullptr;
    }
}

QelDynNode *qel_dyn_find_iter_node(QelEvalState *es) {
    QelDynNode *top = es->dyn_top;
    if (top && (top->caps & QEL_DYNCAP_ITER_RECEIVER)) return top;
    if (!es->frame) return nullptr;
    for (QelDynNode *n = es->frame->parent; n; n = n->parent) {
        if (n->caps & QEL_DYNCAP_ITER_RECEIVER) return n;
    }
    return nullptr;
}

int qel_dyn_iter_node_deliver_yield(QelEvalState *es, QelDynNode *node, PyObject *value) {
    switch (node->kind) {
    case QEL_DYN_FOREACH: return qel_dyn_foreach_deliver_yield_qel_agen(es, node, value);
    case QEL_DYN_NEXT: return qel_dyn_next_deliver_yield(es, node, value);
    case QEL_DYN_YIELD_FROM: return qel_dyn_yield_from_deliver_inner_yield(es, node, value);
    default:
        Py_XDECREF(value);
        PyErr_Format(PyExc_RuntimeError, "iteration-node yield to unexpected receiver kind %u",
                     static_cast<unsigned>(node->kind));
        return -1;
    }
}

int qel_dyn_iter_node_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value) {
    switch (node->kind) {
    case QEL_DYN_FOREACH: return qel_dyn_foreach_deliver_exhausted(es, node, value);
    case QEL_DYN_NEXT: return qel_dyn_next_deliver_exhausted(es, node, value);
    case QEL_DYN_YIELD_FROM: return qel_dyn_yield_from_deliver_exhausted(es, node, value);
    default:
        Py_XDECREF(value);
        PyErr_Format(PyExc_RuntimeError, "iteration-node exhaustion to unexpected receiver kind %u",
                     static_cast<unsigned>(node->kind));
        return -1;
    }
}

PyObject *qel_dyn_iter_node_exhaustion_exc(QelDynNode *node) {
    QelIterRequest *req = node ? node_request(node) : nullptr;
    if (req && req->mode == QEL_IREQ_MODE_AWAIT_PY) return PyExc_StopAsyncIteration;
    return PyExc_StopIteration;
}

int qel_dyn_iter_node_awaiting_py(QelDynNode *node) {
    QelIterRequest *req = node ? node_request(node) : nullptr;
    return req && req->mode == QEL_IREQ_MODE_AWAIT_PY;
}

int qel_dyn_iter_node_value_mode(QelDynNode *node) {
    QelIterRequest *req = node ? node_request(node) : nullptr;
    return req && req->mode == QEL_IREQ_MODE_VALUE;
}

PyObject *qel_dyn_iter_node_iter_obj(QelDynNode *node) {
    QelIterRequest *req = node ? node_request(node) : nullptr;
    return req ? req->iter : nullptr;
}

void qel_dyn_iter_node_abort(QelEvalState *es, QelDynNode *node) {
    if (!node) return;
    switch (node->kind) {
    case QEL_DYN_FOREACH:
        node->u.foreach.req.mode = QEL_IREQ_MODE_IDLE;
        node->caps &= ~(uint32_t)QEL_DYNCAP_ITER_RECEIVER;
        return;
    case QEL_DYN_YIELD_FROM: qel_dyn_unlink_yield_from(es, node); return;
    case QEL_DYN_NEXT: qel_dyn_unlink_next_node(es, node); return;
    default: return;
    }
}

// A recyclable provider (one whose context serves many iterations) is never
// told it is exhausted: the flag would end it for good.
void qel_dyn_iter_request_finish_req(QelIterRequest *req, int exhausted) {
    if (!req || !req->islots || !req->islots->qi_finish || !req->iter) return;
    int flag = exhausted && !req->islots->qi_pyctx_recyclable ? 1 : 0;
    req->islots->qi_finish(req->iter, flag);
}

void qel_dyn_iter_request_finish(QelDynNode *node, int exhausted) {
    if (!node) return;
    qel_dyn_iter_request_finish_req(node_request(node), exhausted);
}

void qel_dyn_iter_request_set(QelDynNode *node, PyObject *iter, uint8_t mode) {
    QelIterRequest *req = node ? node_request(node) : nullptr;
    if (!req) return;
    PyObject *old = req->iter;
    if (node->kind == QEL_DYN_FOREACH) QelPyAsyncGen_Unlinger(old, node);
    qel_dyn_iter_request_bind_iter(req, Py_XNewRef(iter));
    req->mode = mode;
    if (node->kind == QEL_DYN_FOREACH) node->caps |= QEL_DYNCAP_ITER_RECEIVER;
    Py_XDECREF(old);
}
