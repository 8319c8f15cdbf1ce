// OBJECT_NEXT 1 | 2: replaces the iterator on the stack (below the default
// with count 2) by its next item. An exhausted iterator gives the default, or
// raises StopIteration without one. Native providers are stepped inside the
// running drive; async iterators are awaited in place.
#include "object_ops.h"

#include "../compat.h"
#include "../dynchain.h"
#include "../eval/eval_iter.h"
#include "../evaluated.h"

// The NEXT node `node`, pushed by this step, is taken off the chain again.
// It is the chain top unless the provider's step left nodes above it, in
// which case it is spliced out.
static void next_node_remove(QelEvalState *es, QelDynNode *node) {
    if (es->dyn_top == node) {
        (void)qel_dyn_next_abort_after_failed_attach(es);
    } else {
        qel_dyn_unlink_next_node(es, node);
    }
}

// The current frame runs compiled code with no resume step armed, so an
// installed body can be entered by a re-fetch dispatch.
static bool next_frame_runs_code(const QelEvalState *es) {
    const QelDynFrame *f = es->frame;
    return f && f->u.frame.code && !f->u.frame.resume_kind;
}

// The end of an iteration: the default (stolen) is pushed, or StopIteration
// without a value is raised when there is none.
static QelOpResult next_exhausted(QelEvalState *es, PyObject *dflt) {
    if (!dflt) {
        PyErr_SetNone(PyExc_StopIteration);
        return qel_op_result(QEL_RES_RAISE);
    }
    if (qel_object_push(es, dflt) < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(QEL_RES_NORMAL);
}

// Pushes an item (stolen) and answers NORMAL, or RAISE when the push failed.
static QelOpResult next_push_item(QelEvalState *es, PyObject *item) {
    if (qel_object_push(es, item) < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(QEL_RES_NORMAL);
}

// A native provider, stepped through a NEXT node so that a body it installs
// on the chain has a receiver for its item.
static QelOpResult next_native(QelEvalState *es, PyObject *it, PyObject *dflt, uint32_t n) {
    int pushed = qel_dyn_push_next_node(es, it, dflt, static_cast<int>(n));
    // The node holds references of its own from here on.
    Py_DECREF(it);
    Py_XDECREF(dflt);
    if (pushed < 0) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return qel_op_result(QEL_RES_RAISE);
    }
    QelDynNode *node = es->dyn_top;
    PyObject *item = nullptr;
    QelIterRequestStatus st = QelIterRequest_Next(es, node, nullptr, &item);
    switch (st) {
    case QEL_IREQ_DELIVERED:
        next_node_remove(es, node);
        return next_push_item(es, item);
    case QEL_IREQ_EXHAUSTED: {
        Py_XDECREF(item);
        PyObject *d = n == 2 ? Py_XNewRef(node->u.next.default_val) : nullptr;
        next_node_remove(es, node);
        return next_exhausted(es, d);
    }
    case QEL_IREQ_CONTINUES:
        // The item arrives later at the NEXT node, which pushes it and
        // unlinks itself.
        Py_XDECREF(item);
        return qel_op_result(next_frame_runs_code(es) ? QEL_RES_NORMAL : QEL_RES_REPROLOGUE);
    case QEL_IREQ_EXIT:
        return qel_op_result(QEL_RES_AWAIT, item);
    default:
        Py_XDECREF(item);
        next_node_remove(es, node);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "OBJECT_NEXT: iteration step failed without an error");
        }
        return qel_op_result(QEL_RES_RAISE);
    }
}

// A host async iterator whose `__anext__` awaitable suspended, yielding
// `yielded` (stolen): the drive awaits with it and the item is delivered
// later to a NEXT node in host-await mode. The awaitable itself was already
// released by the step that ran it.
static QelOpResult next_async_suspend(QelEvalState *es, PyObject *it, PyObject *dflt, uint32_t n,
                                      PyObject *yielded) {
    int pushed = qel_dyn_push_next_node(es, it, dflt, static_cast<int>(n));
    Py_DECREF(it);
    Py_XDECREF(dflt);
    if (pushed < 0) [[unlikely]] {
        // The drive will not suspend after all: the parked awaitable goes and
        // the context runs on to raise the error here.
        Py_DECREF(yielded);
        QelEvalState_PythonAwaitClearIter(es);
        es->ctx->flags |= QEL_CTX_RUNNING;
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return qel_op_result(QEL_RES_RAISE);
    }
    es->dyn_top->u.next.req.mode = QEL_IREQ_MODE_AWAIT_PY;
    return qel_op_result(QEL_RES_AWAIT, yielded);
}

// Any other iterator: a host async iterator is awaited in place, a host
// iterator is stepped with its next slot.
static QelOpResult next_host(QelEvalState *es, PyObject *it, PyObject *dflt, uint32_t n) {
    PyAsyncMethods *am = Py_TYPE(it)->tp_as_async;
    PyObject *aw = nullptr;
    if (am && am->am_anext) {
        // The awaitable of `__anext__()` and the iterator that drives it.
        PyObject *next = am->am_anext(it);
        if (next) {
            aw = qel_get_awaitable(next);
            Py_DECREF(next);
        }
    }
    if (aw) {
        PyObject *yielded = nullptr, *item = nullptr;
        switch (next_from_python_async_iter(es, &yielded, it, &item, aw)) {
        case GET_NEXT_VALUE:
            Py_DECREF(it);
            Py_XDECREF(dflt);
            return next_push_item(es, item);
        case GET_NEXT_EXHAUSTED:
            Py_DECREF(it);
            return next_exhausted(es, dflt);
        case GET_NEXT_SUSPEND:
            return next_async_suspend(es, it, dflt, n, yielded);
        default:
            Py_DECREF(it);
            Py_XDECREF(dflt);
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    if (PyErr_Occurred()) {
        // `__anext__` (or the awaitable it gave) failed: StopAsyncIteration
        // means the end, anything else is raised.
        if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            Py_DECREF(it);
            Py_XDECREF(dflt);
            return qel_op_result(QEL_RES_RAISE);
        }
        PyErr_Clear();
        Py_DECREF(it);
        return next_exhausted(es, dflt);
    }
    if (!PyIter_Check(it)) {
        Py_DECREF(it);
        Py_XDECREF(dflt);
        PyErr_SetString(PyExc_TypeError, "not an iterator");
        return qel_op_result(QEL_RES_RAISE);
    }
    PyObject *item = PyIter_Next(it);
    Py_DECREF(it);
    if (item) {
        Py_XDECREF(dflt);
        return next_push_item(es, item);
    }
    if (PyErr_Occurred()) {
        Py_XDECREF(dflt);
        return qel_op_result(QEL_RES_RAISE);
    }
    return next_exhausted(es, dflt);
}

QelOpResult object_next_step(QelEvalState *es, PyObject *it, PyObject *dflt, uint32_t n) {
    if (qel_iter_check(it)) return next_native(es, it, dflt, n);
    return next_host(es, it, dflt, n);
}

[[gnu::cold]] static void next_count_error(uint32_t n) {
    PyErr_Format(PyExc_ValueError, "OBJECT_NEXT arg must be 1 or 2, got %u", static_cast<unsigned>(n));
}

extern "C" QelOpResult op_OBJECT_NEXT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    uint32_t n = static_cast<QelOp *>(insn)->arg;
    if (n != 1 && n != 2) [[unlikely]] {
        next_count_error(n);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *dflt = nullptr;
    if (n == 2) {
        dflt = qel_object_pop(es);
        if (!dflt) QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *it = qel_object_pop(es);
    if (!it) {
        Py_XDECREF(dflt);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QelOpResult r = object_next_step(es, it, dflt, n);
    if (r.kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);
    QEL_EXIT_RELAY(es, r);
}
