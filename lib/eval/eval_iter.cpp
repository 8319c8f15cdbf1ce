// Iteration requests: acquiring and closing iterators, one step of the
// request a FOREACH, NEXT or YIELD_FROM node holds (over a native provider, a
// host iterator or a host async iterator), the late answers of an installed
// native step, the for-each store step, and the step of an iterator a
// native step reads from (at once when plain, else through a native frame).
//
// A host iterator is stepped with its next slot and needs no allocation. A
// native provider steps inside the evaluator: its step may splice a
// generator span onto the chain (or install a native frame), in which case
// the item arrives later through the chain and the request stays in flight.
// A host async iterator's `__anext__` awaitable takes its first step at
// once; when it has to wait, the whole drive suspends on it and the item is
// the result the host driver sends back.
#include "eval/eval_iter.h"

#include "bytecode.h"
#include "compat.h"
#include "eval/eval_call.h"
#include "namespace.h"
#include "opcode/frame_ns.h"
#include "stack.h"

// The for-each store step's kind: the state is the step instruction, which
// copies of the frame share; there is nothing of its own to clear.
const QelResumeKind qel_foreach_store_resume_kind = {"for-each-store", foreach_store_resume, nullptr,
                                                     qel_resume_clone_shared, 0};

// ---------------------------------------------------------------------------
// Acquiring and closing

PyObject *qel_iter_acquire(PyObject *iterable) {
    if (qel_iter_check(iterable)) return Py_NewRef(iterable);
    PyAsyncMethods *am = Py_TYPE(iterable)->tp_as_async;
    if (am && am->am_aiter) return am->am_aiter(iterable);
    return PyObject_GetIter(iterable);
}

// Closes an object without a next slot: an async iterator's `aclose()`
// awaitable is sent None once, and one that would have to wait is closed
// rather than waited for (the caller cannot suspend). Without `aclose` (a
// host coroutine parked as an awaited iterator, say) its `close()`, if any,
// is called. 0, or -1 with an exception set.
static int close_async_iter(PyObject *iter) {
    PyObject *aclose = nullptr;
    int found = PyObject_GetOptionalAttrString(iter, "aclose", &aclose);
    if (found < 0) return -1;
    if (found == 0) return qel_iter_close_or_raise(iter);
    PyObject *res = PyObject_CallNoArgs(aclose);
    Py_DECREF(aclose);
    if (!res) return -1;
    PyObject *aw = qel_get_awaitable(res);
    Py_DECREF(res);
    if (!aw) return -1;
    PyObject *out = nullptr;
    PySendResult sr = PyIter_Send(aw, Py_None, &out);
    int rc = 0;
    if (sr == PYGEN_ERROR) {
        rc = -1;
    } else {
        Py_XDECREF(out);
        if (sr == PYGEN_NEXT) rc = qel_iter_close_or_raise(aw);
    }
    Py_DECREF(aw);
    return rc;
}

void qel_iter_close(PyObject *iter) {
    if (!iter) return;
    // The caller's pending exception (often the one that ends the loop)
    // survives whatever the close runs; the iterator stays alive meanwhile.
    PyObject *saved = PyErr_GetRaisedException();
    Py_INCREF(iter);
    QelIterSlots *slots;
    int rc = 0;
    if (QelIter_CheckSlots(iter, &slots)) {
        if (slots->qi_close) rc = slots->qi_close(iter);
    } else if (!PyIter_Check(iter)) {
        // No usable next slot (a class without __next__ has the host's
        // "not implemented" slot, not none): an async iterator.
        rc = close_async_iter(iter);
    } else {
        rc = qel_iter_close_or_raise(iter);
    }
    if (rc < 0) PyErr_WriteUnraisable(iter);
    Py_DECREF(iter);
    PyErr_SetRaisedException(saved);
}

// ---------------------------------------------------------------------------
// Host steps

QelGetNextResult op_get_next_sync_ended(int had_next) {
    if (!PyErr_Occurred()) {
        if (had_next) return GET_NEXT_EXHAUSTED;
        PyErr_SetString(PyExc_TypeError, "not an iterator");
        return GET_NEXT_ERROR;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return GET_NEXT_EXHAUSTED;
    }
    return GET_NEXT_ERROR;
}

PyObject *get_await_next(PyObject *iter) {
    PyAsyncMethods *am = Py_TYPE(iter)->tp_as_async;
    if (!am || !am->am_anext) return nullptr;
    PyObject *next = am->am_anext(iter);
    if (!next) return nullptr;
    PyObject *aw = qel_get_awaitable(next);
    Py_DECREF(next);
    return aw;
}

QelGetNextResult next_from_python_async_iter(QelEvalState *es, PyObject **await_out, PyObject *iter,
                                             PyObject **result_out, PyObject *awaitable) {
    (void)iter;
    *await_out = nullptr;
    *result_out = nullptr;
    // `awaitable` is already the awaitable's iterator (get_await_next made
    // it): it is sent None directly. Asking it for its awaitable again would
    // fail for an `__await__` that hands out a plain generator.
    PyObject *sent = nullptr;
    PySendResult sr = PyIter_Send(awaitable, Py_None, &sent);
    PyObject *yielded = sr == PYGEN_NEXT ? sent : nullptr;
    PyObject *result = sr == PYGEN_RETURN ? sent : nullptr;
    QelContext *ctx = es->ctx;
    if (yielded) {
        // The new iterator is in place before the old one goes: releasing the
        // old one may run host code that looks at the context.
        PyObject *old = ctx->py_await_iter;
        ctx->py_await_iter = Py_NewRef(awaitable);
        Py_XDECREF(old);
    }
    Py_DECREF(awaitable);
    if (yielded) {
        ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
        *await_out = yielded;
        return GET_NEXT_SUSPEND;
    }
    if (result) {
        *result_out = result;
        return GET_NEXT_VALUE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
        return GET_NEXT_EXHAUSTED;
    }
    return GET_NEXT_ERROR;
}

// ---------------------------------------------------------------------------
// Requests

// The request a receiver node holds, or NULL for any other kind.
static inline QelIterRequest *node_request(QelDynNode *node) {
    switch (node->kind) {
    case QEL_DYN_FOREACH: return &node->u.foreach.req;
    case QEL_DYN_NEXT: return &node->u.next.req;
    case QEL_DYN_YIELD_FROM: return &node->u.yield_from.req;
    default: return nullptr;
    }
}

// Moves the request to `mode`; a FOREACH node is an iteration receiver
// exactly while its request is not idle.
static inline void request_set_mode(QelDynNode *node, QelIterRequest *req, uint8_t mode) {
    req->mode = mode;
    if (node->kind != QEL_DYN_FOREACH) return;
    if (mode == QEL_IREQ_MODE_IDLE) {
        node->caps &= ~static_cast<uint32_t>(QEL_DYNCAP_ITER_RECEIVER);
    } else {
        node->caps |= QEL_DYNCAP_ITER_RECEIVER;
    }
}

// One step of a native provider.
static QelIterRequestStatus request_next_native(QelEvalState *es, QelDynNode *node, QelIterRequest *req,
                                                PyObject *send_val, PyObject **fast_out) {
    request_set_mode(node, req, QEL_IREQ_MODE_STEP);
    PyObject *out = nullptr;
    QelIterStepResult r = req->islots->qi_step(es, req->iter, send_val, &out);
    switch (r) {
    case QEL_ITER_VALUE:
        request_set_mode(node, req, QEL_IREQ_MODE_IDLE);
        *fast_out = out;
        return QEL_IREQ_DELIVERED;
    case QEL_ITER_EXHAUSTED:
        request_set_mode(node, req, QEL_IREQ_MODE_IDLE);
        *fast_out = out;
        return QEL_IREQ_EXHAUSTED;
    case QEL_ITER_INSTALLED:
        return QEL_IREQ_CONTINUES;
    case QEL_ITER_INSTALLED_VALUE:
        request_set_mode(node, req, QEL_IREQ_MODE_VALUE);
        return QEL_IREQ_CONTINUES;
    default:
        break;
    }
    Py_XDECREF(out);
    request_set_mode(node, req, QEL_IREQ_MODE_IDLE);
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "iteration step failed without setting an exception");
        return QEL_IREQ_ERROR;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return QEL_IREQ_ERROR;
    // A provider that ends by raising StopIteration is exhausted, with the
    // exception's value as its return value.
    PyObject *value = nullptr;
    if (qelvani_FetchStopIterationValue(&value) < 0) return QEL_IREQ_ERROR;
    qel_dyn_iter_request_finish(node, 1);
    *fast_out = value;
    return QEL_IREQ_EXHAUSTED;
}

// One step of a host iterator through its next slot.
static inline QelIterRequestStatus request_next_sync(PyObject *iter, PyObject **fast_out) {
    iternextfunc next = Py_TYPE(iter)->tp_iternext;
    PyObject *item = next ? next(iter) : nullptr;
    if (item) {
        *fast_out = item;
        return QEL_IREQ_DELIVERED;
    }
    return op_get_next_sync_ended(next != nullptr) == GET_NEXT_EXHAUSTED ? QEL_IREQ_EXHAUSTED
                                                                          : QEL_IREQ_ERROR;
}

// One step of a host async iterator: its `__anext__` awaitable takes its
// first step; one that has to wait suspends the drive.
static QelIterRequestStatus request_next_async(QelEvalState *es, QelDynNode *node, QelIterRequest *req,
                                               PyObject **fast_out) {
    PyObject *aw = get_await_next(req->iter);
    if (!aw) {
        if (!PyErr_Occurred()) return request_next_sync(req->iter, fast_out);
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            return QEL_IREQ_EXHAUSTED;
        }
        return QEL_IREQ_ERROR;
    }
    PyObject *yielded = nullptr;
    PyObject *result = nullptr;
    switch (next_from_python_async_iter(es, &yielded, req->iter, &result, aw)) {
    case GET_NEXT_VALUE:
        *fast_out = result;
        return QEL_IREQ_DELIVERED;
    case GET_NEXT_EXHAUSTED:
        return QEL_IREQ_EXHAUSTED;
    case GET_NEXT_SUSPEND:
        request_set_mode(node, req, QEL_IREQ_MODE_AWAIT_PY);
        *fast_out = yielded;
        return QEL_IREQ_EXIT;
    default:
        return QEL_IREQ_ERROR;
    }
}

QelIterRequestStatus QelIterRequest_Next(QelEvalState *es, QelDynNode *node, PyObject *send_val,
                                         PyObject **fast_out) {
    *fast_out = nullptr;
    QelIterRequest *req = node ? node_request(node) : nullptr;
    if (!req) {
        PyErr_SetString(PyExc_SystemError, "iteration step on a node without an iteration request");
        return QEL_IREQ_ERROR;
    }
    // A new step means the previous one was answered: a request still marked
    // as awaiting a host step (its result came back through the await) goes
    // idle first.
    if (req->mode == QEL_IREQ_MODE_AWAIT_PY) request_set_mode(node, req, QEL_IREQ_MODE_IDLE);
    switch (req->kind) {
    case QEL_IREQ_KIND_NATIVE:
        return request_next_native(es, node, req, send_val, fast_out);
    case QEL_IREQ_KIND_SYNC:
        return request_next_sync(req->iter, fast_out);
    case QEL_IREQ_KIND_ASYNC:
        return request_next_async(es, node, req, fast_out);
    default:
        PyErr_SetString(PyExc_TypeError, "not an iterator");
        return QEL_IREQ_ERROR;
    }
}

QelOpResult QelIterRequest_Deliver(QelEvalState *es, QelDynNode *node, int ev, PyObject *value) {
    if (!node || !node_request(node)) {
        Py_XDECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "iter request delivery to a non-iteration node");
        return qel_op_result(QEL_RES_RAISE);
    }
    switch (ev) {
    case QEL_IWAKE_VALUE:
        if (qel_dyn_iter_node_deliver_yield(es, node, value) < 0) return qel_op_result(QEL_RES_FATAL);
        return qel_op_result(QEL_RES_NORMAL);
    case QEL_IWAKE_END: {
        // The generator span whose end this is goes first, so that the
        // receiver is the chain top again.
        QelDynFrame *f = es->frame;
        if (f && es->dyn_top == f && f->parent && f->parent->kind == QEL_DYN_GEN &&
            qel_dyn_teardown_gen_exhausted(es) < 0) {
            Py_XDECREF(value);
            return qel_op_result(QEL_RES_FATAL);
        }
        if (qel_dyn_iter_node_deliver_exhausted(es, node, value) < 0) {
            if (node->kind == QEL_DYN_YIELD_FROM || PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
            return qel_op_result(QEL_RES_FATAL);
        }
        return qel_op_result(QEL_RES_NORMAL);
    }
    default:
        Py_XDECREF(value);
        PyErr_SetString(PyExc_SystemError, "iter request delivery of an exception: exceptions reach the loop by the raise path");
        return qel_op_result(QEL_RES_RAISE);
    }
}

// ---------------------------------------------------------------------------
// The for-each store step

QelOpResult foreach_store_resume(QelEvalState *es, void *state, PyObject *value) {
    if (!value) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "for-each store step received no item");
        }
        return qel_op_result(QEL_RES_RAISE);
    }
    const QelOp *step = static_cast<const QelOp *>(state);
    // An item that came back from a host async step answers that step.
    QelDynNode *loop = qel_iter_find_step_loop(es);
    if (loop && loop->kind == QEL_DYN_FOREACH && loop->u.foreach.req.mode == QEL_IREQ_MODE_AWAIT_PY) {
        request_set_mode(loop, &loop->u.foreach.req, QEL_IREQ_MODE_IDLE);
    }
    int rc;
    switch (step->op) {
    case QEL_OP_ITER_NEXT:
        rc = qel_stack_push_steal_fast(es->block, value);
        break;
    case QEL_OP_ITER_NEXT_STORE_FAST:
        rc = qel_ns_fast_store_steal(reinterpret_cast<QelNamespace *>(es->namespace_),
                                     static_cast<Py_ssize_t>(step->u.row->f[0].imm), value);
        break;
    default:
        rc = frame_ns_store(es, step->u.row->f[0].obj, value);
        Py_DECREF(value);
        break;
    }
    return qel_op_result(rc < 0 ? QEL_RES_RAISE : QEL_RES_NORMAL);
}

// ---------------------------------------------------------------------------
// Inner iterators of native steps

QelIterRequestStatus QelEvalState_NextOrDefer(QelEvalState *es, PyObject *iter, const QelResumeKind *kind,
                                              void *state, QelDynFrame **cache, PyObject **item) {
    QelIterRequestStatus status;
    if (qel_iter_next_plain(iter, item, &status)) return status;
    *item = nullptr;
    if (!QelResumeFrame_Install(es, kind, state, cache)) return QEL_IREQ_ERROR;
    return QEL_IREQ_CONTINUES;
}
