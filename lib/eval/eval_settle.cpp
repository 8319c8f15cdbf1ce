// Settling: turning a call result or an awaited value into a plain value, a
// coroutine frame on the caller's chain, or a suspension of the drive.
//
// A `Coroutine` that never ran is not handed to the code: its body runs
// inline as a frame on the same chain, so awaiting a compiled call costs no
// separate drive. Any other awaitable takes its first step at once; when it
// has to wait, the whole drive suspends with it and the host driver sends
// into its iterator. Futures and `defer` objects stay plain values unless the
// code awaits them explicitly.
#include "eval/eval_call.h"

#include "compat.h"
#include "compat_313.h"
#include "coro.h"
#include "defer.h"
#include "stack.h"

// True when the value's type can be awaited.
static inline bool has_am_await(PyObject *val) {
    PyAsyncMethods *am = Py_TYPE(val)->tp_as_async;
    return am && am->am_await;
}

int qel_isfuture(PyObject *val) {
    // A future can be awaited: a type without the await slot answers at once,
    // so a plain value costs no attribute lookup. Otherwise the host's own
    // test: the attribute exists on the type, and the object's value of it is
    // not None.
    if (!has_am_await(val)) return 0;
    // Neither coroutine type carries the marker, and neither can gain it: the
    // common awaitables of call results answer without a lookup as well.
    if (QelCoroutine_CheckExact(val) || PyCoro_CheckExact(val)) return 0;
    PyObject *marker = nullptr;
    int found = PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(val)),
                                         qel_eval_str_asyncio_future_blocking, &marker);
    if (found <= 0) return found;
    Py_DECREF(marker);
    found = PyObject_GetOptionalAttr(val, qel_eval_str_asyncio_future_blocking, &marker);
    if (found < 0) return -1;
    int future = found && marker != Py_None;
    Py_XDECREF(marker);
    return future;
}

int QelEval_ResultIsValue(PyObject *result) {
    if (!has_am_await(result) || QelDefer_CheckExact(result)) return 1;
    return qel_isfuture(result);
}

// Runs a never-started coroutine's body as a frame above the current one.
// 1: the coroutine (released here) gave up its body and the frame was pushed,
// or the push failed (*res says which). 0: the coroutine already ran and is
// left to the caller.
static int run_fresh_coroutine(QelEvalState *es, PyObject *coro, QelOpResult *res) {
    PyObject *code = nullptr;
    PyObject *ns = nullptr;
    if (!QelCoroutine_TakeFresh(coro, &code, &ns)) return 0;
    QelDynFrame *frame = qel_dyn_push_frame(es, reinterpret_cast<QelCode *>(code), ns);
    Py_DECREF(code);
    Py_DECREF(coro);
    *res = qel_op_result(frame ? QEL_RES_REPROLOGUE : QEL_RES_RAISE);
    return 1;
}

// Takes the awaitable's first step (val stolen). A result that comes at once
// is the settled value; an awaitable that has to wait parks its iterator in
// the context and suspends the drive with the value it yielded.
static QelOpResult await_first_step(QelEvalState *es, PyObject *val, PyObject **out) {
    PyObject *iter = nullptr;
    PyObject *yielded = nullptr;
    PyObject *result = qel_await_first_step(val, &iter, &yielded);
    if (result) {
        Py_DECREF(val);
        *out = result;
        return qel_op_result(QEL_RES_NORMAL);
    }
    QelContext *ctx = es->ctx;
    if (iter) {
        // The new iterator is in place before the old one goes: releasing the
        // old one may run host code that looks at the context.
        PyObject *old = ctx->py_await_iter;
        ctx->py_await_iter = iter;
        Py_XDECREF(old);
    }
    Py_DECREF(val);
    if (yielded) {
        ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
        return qel_op_result(QEL_RES_AWAIT, yielded);
    }
    return qel_op_result(QEL_RES_RAISE);
}

QelOpResult qel_settle_value(QelEvalState *es, PyObject *val, int await_defer, PyObject **out) {
    *out = nullptr;
    if (!has_am_await(val)) {
        // A host generator marked as an iterable coroutine is a value as a
        // call result and awaited only under an explicit await.
        if (!(await_defer && PyGen_CheckExact(val) && qel_gen_is_iterable_coroutine(val))) {
            *out = val;
            return qel_op_result(QEL_RES_NORMAL);
        }
        return await_first_step(es, val, out);
    }
    if (await_defer && QelDefer_CheckExact(val)) {
        PyObject *coro = QelDefer_TakeFreshCoroutine(val);
        if (!coro) return await_first_step(es, val, out);
        Py_DECREF(val);
        val = coro;
    }
    QelOpResult res;
    if (QelCoroutine_CheckExact(val)) {
        if (run_fresh_coroutine(es, val, &res)) return res;
        return await_first_step(es, val, out);
    }
    if (!await_defer) {
        if (QelDefer_CheckExact(val)) {
            *out = val;
            return qel_op_result(QEL_RES_NORMAL);
        }
        int future = qel_isfuture(val);
        if (future < 0) {
            Py_DECREF(val);
            return qel_op_result(QEL_RES_RAISE);
        }
        if (future) {
            *out = val;
            return qel_op_result(QEL_RES_NORMAL);
        }
    }
    return await_first_step(es, val, out);
}

QelOpResult QelEvalState_Settle(QelEvalState *es, PyObject *val, PyObject **out) {
    *out = nullptr;
    if (!val) return qel_op_result(QEL_RES_RAISE);
    return qel_settle_value(es, val, 0, out);
}

QelOpResult QelEvalState_PushOrAwait(QelEvalState *es, PyObject *val) {
    PyObject *out = nullptr;
    QelOpResult res = QelEvalState_Settle(es, val, &out);
    if (res.kind != QEL_RES_NORMAL) return res;
    if (qel_stack_push_steal_fast(es->block, out) < 0) return qel_op_result(QEL_RES_RAISE);
    return res;
}

QelOpResult QelEvalState_SettleStage(QelEvalState *es, PyObject *val) {
    PyObject *out = nullptr;
    QelOpResult res = QelEvalState_Settle(es, val, &out);
    if (res.kind != QEL_RES_NORMAL) return res;
    QelEvalState_StageDelivery(es, out);
    return qel_op_result(QEL_RES_REPROLOGUE);
}
