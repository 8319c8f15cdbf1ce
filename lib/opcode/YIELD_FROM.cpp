// YIELD_FROM: the running generator body delegates to the popped iterable.
// Every value the delegate yields is yielded outward, a value sent into the
// generator goes to the delegate, an exception thrown in is thrown into it,
// and when the delegate ends the code continues after the instruction with
// nothing pushed (the delegate's return value is dropped).
//
// The delegation lives in a YIELD_FROM node on top of the generator's frame.
// A drive step chosen by the delegate's kind advances it; three resume steps
// armed on the frame bring it back after an outward yield (send), after a
// host async step suspended the drive (await), and after a native delegate's
// own yield reached the node (emit). Drives and steps are threaded steps:
// they read everything from the node at the chain top, so the delegation
// survives any number of yields and suspensions without a nested drive.
#include "handlers.h"

#include "../compat.h"
#include "../coro.h"
#include "../defer.h"
#include "../demand.h"
#include "../dynchain.h"
#include "../eval/eval_chain.h"
#include "../evaluated.h"
#include "../stack.h"

static QelOpResult yf_drive_sync_iter(QelEvalState *es, void *insn, PyObject *val);
static QelOpResult yf_drive_sync_gen(QelEvalState *es, void *insn, PyObject *val);
static QelOpResult yf_drive_py_async(QelEvalState *es, void *insn, PyObject *val);
static QelOpResult yf_drive_qel_iter(QelEvalState *es, void *insn, PyObject *val);
static QelOpResult yf_enter_armed(QelEvalState *es, void *insn, PyObject *val);
static QelOpResult yield_from_resume_send(QelEvalState *es, void *state, PyObject *value);
static QelOpResult yield_from_resume_await(QelEvalState *es, void *state, PyObject *value);
static QelOpResult yield_from_resume_emit(QelEvalState *es, void *state, PyObject *value);

// The drive of each delegation kind.
static const QelThreadFn yf_drives[] = {
    yf_drive_sync_iter,  // QEL_YF_SYNC_ITER
    yf_drive_sync_gen,   // QEL_YF_SYNC_GEN
    yf_drive_py_async,   // QEL_YF_PY_ASYNC_ITER
    yf_drive_py_async,   // QEL_YF_PY_ASYNC_GEN
    yf_drive_qel_iter,   // QEL_YF_QEL_ITER
};

// Armed whenever a value goes outward: the value sent back in resumes the
// delegation. The state is unused, so copies may share it.
static const QelResumeKind yield_from_resume_send_kind = {
    "yield-from", yield_from_resume_send, nullptr, qel_resume_clone_shared, 0,
};
// Armed while a host async step of the delegate suspends the drive: the
// step's result comes back to it.
static const QelResumeKind yield_from_resume_await_kind = {
    "yield-from", yield_from_resume_await, nullptr, qel_resume_clone_shared, 0,
};
// Armed by the chain when a native delegate's own yield reaches the node:
// the item is re-yielded outward.
static const QelResumeKind yield_from_resume_emit_kind = {
    "yield-from", yield_from_resume_emit, nullptr, qel_resume_clone_shared, 0,
};

void qel_yield_from_park_emitted(QelDynNode *node, QelDynFrame *frame) {
    QelDynYieldFromPayload *y = &node->u.yield_from;
    y->req.mode = QEL_IREQ_MODE_IDLE;
    QelIterSlots *slots;
    if (y->delegate && QelIter_CheckSlots(y->delegate, &slots) && slots->qi_finish) {
        slots->qi_finish(y->delegate, 0);
    }
    y->resume = &yield_from_resume_send_kind;
    if (frame) {
        frame->u.frame.resume_kind = &yield_from_resume_send_kind;
        frame->u.frame.resume_state = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Classification

// The delegation kind of `obj`: a native iteration provider, a host
// generator, a host async iterator (with or without `asend`) or a host
// iterator; -1 for none of them, -2 with an exception set when looking up
// `asend` failed.
static int yield_from_classify(PyObject *obj) {
    if (qel_iter_check(obj)) return QEL_YF_QEL_ITER;
    if (PyGen_Check(obj)) return QEL_YF_SYNC_GEN;
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_as_async && type->tp_as_async->am_anext) {
        int has = PyObject_HasAttrWithError(reinterpret_cast<PyObject *>(type), qel_eval_str_asend);
        if (has < 0) return -2;
        return has ? QEL_YF_PY_ASYNC_GEN : QEL_YF_PY_ASYNC_ITER;
    }
    return PyIter_Check(obj) ? QEL_YF_SYNC_ITER : -1;
}

// Coroutines and defer objects are awaitables, not iterables: delegating to
// one is refused.
static bool yield_from_refuses(PyObject *obj) {
    return PyObject_TypeCheck(obj, &QelCoroutineType) || PyCoro_CheckExact(obj) || QelDefer_CheckExact(obj);
}

[[gnu::cold]] static void yield_from_refuse_error(void) {
    PyErr_SetString(PyExc_TypeError, "coroutine object is not async iterable");
}

// The delegate for `candidate` (stolen) and its kind in *kind: the candidate
// itself when it classifies; else the result of calling it without
// arguments, which must classify; else its host iterator. A new reference,
// or NULL with an exception set.
[[gnu::cold]] static PyObject *yield_from_resolve_slow(PyObject *candidate, int *kind) {
    if (PyCallable_Check(candidate)) {
        PyObject *result = PyObject_CallNoArgs(candidate);
        Py_DECREF(candidate);
        if (!result) return nullptr;
        if (yield_from_refuses(result)) {
            Py_DECREF(result);
            yield_from_refuse_error();
            return nullptr;
        }
        *kind = yield_from_classify(result);
        if (*kind >= 0) return result;
        Py_DECREF(result);
        if (*kind == -1) PyErr_SetString(PyExc_TypeError, "yield-from callable did not return a generator");
        return nullptr;
    }
    PyObject *iter = PyObject_GetIter(candidate);
    if (!iter) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "yield from requires an iterable or async iterable; got '%.50s' object",
                     Py_TYPE(candidate)->tp_name);
        Py_DECREF(candidate);
        return nullptr;
    }
    Py_DECREF(candidate);
    *kind = QEL_YF_SYNC_ITER;
    return iter;
}

static PyObject *yield_from_resolve(PyObject *candidate, int *kind) {
    if (yield_from_refuses(candidate)) {
        Py_DECREF(candidate);
        yield_from_refuse_error();
        return nullptr;
    }
    *kind = yield_from_classify(candidate);
    if (*kind >= 0) [[likely]]
        return candidate;
    if (*kind == -2) {
        Py_DECREF(candidate);
        return nullptr;
    }
    return yield_from_resolve_slow(candidate, kind);
}

[[gnu::cold]] static void yield_from_reentered_error(void) {
    PyErr_SetString(PyExc_SystemError, "YIELD_FROM entered with its node still on the chain");
}

extern "C" QelOpResult op_YIELD_FROM(QelEvalState *es, void *insn, PyObject *val) {
    (void)val;
    qel_eval_sync_pc(es, insn);
    if (es->dyn_top && es->dyn_top->kind == QEL_DYN_YIELD_FROM) [[unlikely]] {
        yield_from_reentered_error();
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *candidate = qel_stack_pop_ref_fast(es->block);
    if (!candidate) QEL_EXIT_RAISE_SYNCED(es);
    int kind = -1;
    PyObject *delegate = yield_from_resolve(candidate, &kind);
    if (!delegate) QEL_EXIT_RAISE_SYNCED(es);
    QelDynNode *node = qel_dyn_push_yield_from(es, delegate, static_cast<uint8_t>(kind));
    Py_DECREF(delegate);
    if (!node) QEL_EXIT_RAISE_SYNCED(es);
    QelThreadFn drive = yf_drives[kind];
    node->u.yield_from.drive = drive;
    node->u.yield_from.resume_emit = &yield_from_resume_emit_kind;
    QEL_TAIL_RETURN drive(es, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Node fields and the ways a drive step ends

// The payload of the YIELD_FROM node at the chain top (drives are entered
// only with their node there).
static inline QelDynYieldFromPayload *yf_top(QelEvalState *es) { return &es->dyn_top->u.yield_from; }

// Drops what the node holds for its next action and makes it STEP.
static inline void yf_clear_pending(QelDynYieldFromPayload *y) {
    Py_CLEAR(y->pending_arg);
    Py_CLEAR(y->pending_arg_type);
    y->pending_action = QEL_YF_STEP;
}

// Takes the pending argument out of the node (a new reference or NULL) and
// makes the action STEP.
static inline PyObject *yf_take_pending(QelDynYieldFromPayload *y) {
    PyObject *arg = y->pending_arg;
    y->pending_arg = nullptr;
    Py_CLEAR(y->pending_arg_type);
    y->pending_action = QEL_YF_STEP;
    return arg;
}

// Sends `value` (owned) outward: the send step is armed on the frame and in
// the node, and the yield exit freezes the generator span and hands the
// value to its consumer (or ends the drive with a root yield).
static QelOpResult yield_from_yield_value(QelEvalState *es, void *insn, PyObject *value) {
    (void)insn;
    qel_dyn_yield_from_set_resume(es, es->dyn_top, &yield_from_resume_send_kind);
    QEL_TAIL_RETURN qel_yield_deliver(es, nullptr, value);
}

// The delegate ended: the node is popped and the code continues at es->pc,
// the instruction after YIELD_FROM.
static QelOpResult yield_from_finish(QelEvalState *es, void *insn, PyObject *value) {
    (void)insn;
    (void)value;
    if (qel_dyn_pop_yield_from(es, es->dyn_top) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_PC(es);
}

// What a drive step does next, decided by a helper that holds no reference
// across the tail call the drive then makes.
enum YfNext : int {
    YF_OUT,       // the value goes outward
    YF_FINISH,    // the delegate ended: pop the node, continue after YIELD_FROM
    YF_RAISE,     // an exception is set: raise at YIELD_FROM
    YF_REFETCH,   // continue at es->pc (the node may be gone)
    YF_PROLOGUE,  // a fresh prologue pass
    YF_AWAIT,     // suspend the drive on a host awaitable, the value yielded by it
    YF_ARMED,     // enter the yield-from step armed on the now current frame
};

struct YfStep {
    YfNext next;
    PyObject *value;  // owned, for OUT and AWAIT
};

static inline YfStep yf_step(YfNext next, PyObject *value = nullptr) { return YfStep{next, value}; }

// Ends a drive step as `s` says.
#define YF_CONTINUE(es, s)                                                \
    do {                                                                  \
        YfStep s_ = (s);                                                  \
        switch (s_.next) {                                                \
        case YF_OUT: QEL_TAIL_RETURN yield_from_yield_value((es), nullptr, s_.value); \
        case YF_FINISH: QEL_TAIL_RETURN yield_from_finish((es), nullptr, nullptr);    \
        case YF_REFETCH: QEL_DISPATCH_PC(es);                             \
        case YF_PROLOGUE: QEL_EXIT_PROLOGUE(es);                          \
        case YF_AWAIT: QEL_EXIT_AWAIT((es), s_.value);                    \
        case YF_ARMED: QEL_TAIL_RETURN yf_enter_armed((es), nullptr, nullptr); \
        case YF_RAISE: break;                                             \
        }                                                                 \
        QEL_EXIT_RAISE_SYNCED(es);                                        \
    } while (0)

// ---------------------------------------------------------------------------
// Host iterators and generators

// Throws the stored exception into a host iterator or generator: its next
// yield goes outward, its return finishes the delegation, its error raises.
static YfStep yield_from_throw_sync(QelDynYieldFromPayload *y) {
    if (!y->pending_arg) {
        yf_clear_pending(y);
        PyErr_SetString(PyExc_SystemError, "yield-from throw with no exception");
        return yf_step(YF_RAISE);
    }
    PyObject *exc = yf_take_pending(y);
    PyObject *delegate = Py_NewRef(y->delegate);
    PyObject *out = nullptr;
    PySendResult sr = qel_iter_throw(delegate, exc, &out);
    Py_DECREF(delegate);
    Py_DECREF(exc);
    if (sr == PYGEN_NEXT) return yf_step(YF_OUT, out);
    if (sr == PYGEN_RETURN) {
        Py_XDECREF(out);
        return yf_step(YF_FINISH);
    }
    return yf_step(YF_RAISE);
}

static YfStep yf_sync_iter_step(QelDynYieldFromPayload *y) {
    if (y->pending_action == QEL_YF_THROW) return yield_from_throw_sync(y);
    if (y->pending_action == QEL_YF_SEND) {
        bool plain = !y->pending_arg || y->pending_arg == Py_None;
        yf_clear_pending(y);
        if (!plain) {
            PyErr_SetString(PyExc_TypeError, "send() to sync iterator only accepts None");
            return yf_step(YF_RAISE);
        }
    }
    // The host code of the iterator may release the node's reference (by
    // closing over the generator); the drive holds its own.
    PyObject *delegate = Py_NewRef(y->delegate);
    PyObject *item = PyIter_Next(delegate);
    Py_DECREF(delegate);
    if (item) return yf_step(YF_OUT, item);
    return yf_step(PyErr_Occurred() ? YF_RAISE : YF_FINISH);
}

static QelOpResult yf_drive_sync_iter(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    (void)val;
    YF_CONTINUE(es, yf_sync_iter_step(yf_top(es)));
}

static YfStep yf_sync_gen_step(QelDynYieldFromPayload *y) {
    if (y->pending_action == QEL_YF_THROW) return yield_from_throw_sync(y);
    PyObject *arg = y->pending_action == QEL_YF_SEND ? yf_take_pending(y) : nullptr;
    yf_clear_pending(y);
    PyObject *delegate = Py_NewRef(y->delegate);
    PyObject *out = nullptr;
    PySendResult sr = PyIter_Send(delegate, arg ? arg : Py_None, &out);
    Py_DECREF(delegate);
    Py_XDECREF(arg);
    if (sr == PYGEN_NEXT) return yf_step(YF_OUT, out);
    if (sr == PYGEN_RETURN) {
        Py_XDECREF(out);
        return yf_step(YF_FINISH);
    }
    return yf_step(YF_RAISE);
}

static QelOpResult yf_drive_sync_gen(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    (void)val;
    YF_CONTINUE(es, yf_sync_gen_step(yf_top(es)));
}

// ---------------------------------------------------------------------------
// Host async iterators

// A thrown StopAsyncIteration ends the delegation quietly: the node is
// popped and 1 returned. 0 for any other pending action, -1 with an
// exception set when the pop failed.
static int yield_from_throw_stop_async_finish(QelEvalState *es, QelDynYieldFromPayload *y) {
    if (y->pending_action != QEL_YF_THROW || !y->pending_arg ||
        !PyErr_GivenExceptionMatches(y->pending_arg, PyExc_StopAsyncIteration)) {
        return 0;
    }
    yf_clear_pending(y);
    return qel_dyn_pop_yield_from(es, es->dyn_top) < 0 ? -1 : 1;
}

// A StopAsyncIteration pending from the delegate's step ends the delegation:
// the exception is dropped and the node popped.
static YfStep yield_from_finish_stop_async(QelEvalState *es) {
    PyErr_Clear();
    if (qel_dyn_pop_yield_from(es, es->dyn_top) < 0) return yf_step(YF_RAISE);
    return yf_step(YF_REFETCH);
}

// The end of a step that produced no awaitable: the delegate's end, its
// error, or an object that stopped being an async iterator.
static YfStep yf_async_no_step(QelEvalState *es, QelDynYieldFromPayload *y) {
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) return yield_from_finish_stop_async(es);
        return yf_step(YF_RAISE);
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is no longer an async iterator", Py_TYPE(y->delegate)->tp_name);
    return yf_step(YF_RAISE);
}

// The step object of the pending action: __anext__ for STEP and a send of
// None, asend(value) for another send, athrow(exception) for a throw. NULL
// with no exception when the type has no anext slot; NULL with an exception
// set on failure. *done is set when a thrown StopAsyncIteration already
// finished the delegation (the node is gone).
static PyObject *yf_async_step_object(QelEvalState *es, QelDynYieldFromPayload *y, bool *done) {
    PyObject *delegate = y->delegate;
    if (y->pending_action == QEL_YF_THROW && y->pending_arg) {
        int finished = yield_from_throw_stop_async_finish(es, y);
        if (finished != 0) {
            *done = finished > 0;
            return nullptr;
        }
        PyObject *type = y->pending_arg_type;
        y->pending_arg_type = nullptr;
        PyObject *exc = yf_take_pending(y);
        if (y->kind == QEL_YF_PY_ASYNC_GEN) {
            Py_XDECREF(type);
            PyObject *step = PyObject_CallMethodOneArg(delegate, qel_eval_str_athrow, exc);
            Py_DECREF(exc);
            return step;
        }
        // A plain async iterator cannot take the exception: it is raised here.
        PyErr_SetObject(type ? type : reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_XDECREF(type);
        Py_DECREF(exc);
        return nullptr;
    }
    if (y->pending_action == QEL_YF_SEND && y->pending_arg && y->pending_arg != Py_None) {
        PyObject *value = yf_take_pending(y);
        if (y->kind != QEL_YF_PY_ASYNC_GEN) {
            Py_DECREF(value);
            PyErr_SetString(PyExc_TypeError, "send() to async iterator only accepts None");
            return nullptr;
        }
        PyObject *step = PyObject_CallMethodOneArg(delegate, qel_eval_str_asend, value);
        Py_DECREF(value);
        return step;
    }
    yf_clear_pending(y);
    PyAsyncMethods *am = Py_TYPE(delegate)->tp_as_async;
    if (!am || !am->am_anext) return nullptr;
    return am->am_anext(delegate);
}

// One step of a host async delegate: its result goes outward at once, or the
// drive suspends on the step's awaitable.
static YfStep yf_py_async_step(QelEvalState *es, QelDynYieldFromPayload *y) {
    if (y->inflight) {
        // Resumed with the result of the step that suspended. A throw that
        // arrived meanwhile is not a result: it goes to the delegate below.
        Py_CLEAR(y->inflight);
        if (y->pending_action != QEL_YF_THROW) {
            PyObject *result = yf_take_pending(y);
            if (!result) {
                PyErr_SetString(PyExc_RuntimeError, "yield-from resume with no await result");
                return yf_step(YF_RAISE);
            }
            return yf_step(YF_OUT, result);
        }
    }
    bool done = false;
    PyObject *step = yf_async_step_object(es, y, &done);
    if (done) return yf_step(YF_REFETCH);
    if (!step) return yf_async_no_step(es, y);
    PyObject *awaitable = qel_get_awaitable(step);
    Py_DECREF(step);
    if (!awaitable) return yf_async_no_step(es, y);
    PyObject *iter = nullptr, *yielded = nullptr;
    PyObject *result = qel_await_first_step(awaitable, &iter, &yielded);
    if (result) {
        Py_DECREF(awaitable);
        yf_clear_pending(y);
        return yf_step(YF_OUT, result);
    }
    if (!iter) {
        Py_DECREF(awaitable);
        Py_XDECREF(yielded);
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            return yield_from_finish_stop_async(es);
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "yield-from async step failed without an error");
        return yf_step(YF_RAISE);
    }
    // The step suspended: the driver sends into its iterator from now on.
    QelContext *ctx = es->ctx;
    Py_XSETREF(ctx->py_await_iter, iter);
    if (es->frame && (es->frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND)) {
        Py_CLEAR(ctx->py_await_iter);
        qel_demand_set_sync_violation("async suspension is not allowed in demand_sync");
        Py_DECREF(awaitable);
        Py_XDECREF(yielded);
        return yf_step(YF_RAISE);
    }
    y->inflight = awaitable;
    qel_dyn_yield_from_set_resume(es, es->dyn_top, &yield_from_resume_await_kind);
    QelEvalState_FlushLiveRegsToFrame(es);
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
    return yf_step(YF_AWAIT, yielded ? yielded : Py_NewRef(Py_None));
}

static QelOpResult yf_drive_py_async(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    (void)val;
    YF_CONTINUE(es, yf_py_async_step(es, yf_top(es)));
}

// ---------------------------------------------------------------------------
// Native iteration providers

// One step of a native delegate: qi_throw for a throw, qi_step with the sent
// value otherwise. A step that installed the delegate's span (or a frame
// whose return is the item) binds the delegate into the node's request and
// lets it run in this chain; its items come back through the chain.
// Whether `kind` is one of the yield-from steps.
static inline bool yf_is_own_kind(const QelResumeKind *kind) {
    return kind == &yield_from_resume_send_kind || kind == &yield_from_resume_await_kind ||
           kind == &yield_from_resume_emit_kind;
}

// The iteration slots of the native delegate: those its request was bound
// with while the delegate's type is static (a static type cannot change
// under the object), else looked up again. NULL with RuntimeError when the
// type no longer provides a step.
static inline QelIterSlots *yf_delegate_slots(QelDynYieldFromPayload *y) {
    PyObject *delegate = y->delegate;
    if (y->req.iter == delegate && y->req.islots && !(Py_TYPE(delegate)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        return y->req.islots;
    }
    QelIterSlots *slots = nullptr;
    if (!QelIter_CheckSlots(delegate, &slots)) {
        PyErr_SetString(PyExc_RuntimeError, "yield-from delegate lost its iter suite");
        return nullptr;
    }
    return slots;
}

static YfStep yf_qel_iter_step(QelEvalState *es, QelDynYieldFromPayload *y) {
    QelIterSlots *slots = yf_delegate_slots(y);
    if (!slots) return yf_step(YF_RAISE);
    QelDynNode *node = es->dyn_top;
    PyObject *delegate = Py_NewRef(y->delegate);
    PyObject *out = nullptr;
    QelIterStepResult r;
    bool threw = false;
    if (y->pending_action == QEL_YF_THROW && y->pending_arg) {
        int finished = yield_from_throw_stop_async_finish(es, y);
        if (finished != 0) {
            Py_DECREF(delegate);
            return yf_step(finished > 0 ? YF_REFETCH : YF_RAISE);
        }
        PyObject *type = y->pending_arg_type;
        y->pending_arg_type = nullptr;
        PyObject *exc = yf_take_pending(y);
        if (!type) type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
        r = slots->qi_throw ? slots->qi_throw(es, delegate, type, exc, &out) : QEL_ITER_ERROR;
        if (!slots->qi_throw) PyErr_SetObject(type, exc);
        Py_DECREF(type);
        Py_DECREF(exc);
        threw = true;
    } else {
        PyObject *send = y->pending_action == QEL_YF_SEND ? yf_take_pending(y) : nullptr;
        yf_clear_pending(y);
        r = slots->qi_step(es, delegate, send, &out);
        Py_XDECREF(send);
    }
    switch (r) {
    case QEL_ITER_VALUE:
        Py_DECREF(delegate);
        return yf_step(YF_OUT, out);
    case QEL_ITER_EXHAUSTED:
        Py_DECREF(delegate);
        Py_XDECREF(out);
        return yf_step(YF_FINISH);
    case QEL_ITER_INSTALLED:
    case QEL_ITER_INSTALLED_VALUE: {
        Py_XDECREF(out);
        uint8_t mode = r == QEL_ITER_INSTALLED ? QEL_IREQ_MODE_STEP : QEL_IREQ_MODE_VALUE;
        if (y->req.iter == delegate) {
            y->req.mode = mode;  // bound by an earlier step
        } else {
            qel_dyn_iter_request_set(node, delegate, mode);
        }
        Py_DECREF(delegate);
        QelDynFrame *f = es->frame;
        if (threw && PyErr_Occurred()) return yf_step(YF_PROLOGUE);
        if (!f) return yf_step(YF_PROLOGUE);
        if (f->u.frame.code && !f->u.frame.resume_kind && !es->pending_value) return yf_step(YF_REFETCH);
        // A delegate that is itself suspended in a delegation continues in its
        // own yield-from step, as the prologue would enter it, unless a poll
        // or a transfer goal is due first.
        if (yf_is_own_kind(f->u.frame.resume_kind) && !es->goal && !qel_eval_breaker_set(es)) {
            return yf_step(YF_ARMED);
        }
        return yf_step(YF_PROLOGUE);
    }
    default:
        Py_DECREF(delegate);
        Py_XDECREF(out);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "yield-from delegate failed without an error");
        return yf_step(YF_RAISE);
    }
}

static QelOpResult yf_drive_qel_iter(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    (void)val;
    YF_CONTINUE(es, yf_qel_iter_step(es, yf_top(es)));
}

// Hands the pending value (or nothing) to the yield-from step armed on the
// current frame, disarming it, as the prologue's delivery does for a step
// that settles nothing.
static QelOpResult yf_enter_armed(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    (void)val;
    QelDynFrame *f = es->frame;
    const QelResumeKind *kind = f->u.frame.resume_kind;
    void *state = f->u.frame.resume_state;
    f->u.frame.resume_kind = nullptr;
    f->u.frame.resume_state = nullptr;
    PyObject *value = es->pending_value;
    es->pending_value = nullptr;
    QEL_TAIL_RETURN kind->fn(es, state, value);
}

// ---------------------------------------------------------------------------
// The resume steps

[[gnu::cold]] static void yf_resume_lost_node(PyObject *value) {
    Py_XDECREF(value);
    PyErr_SetString(PyExc_SystemError, "yield-from resume without its node at dyn_top");
}

// The YIELD_FROM node at the chain top with its armed step forgotten, or
// NULL with SystemError (the value is released).
static QelDynYieldFromPayload *yf_resume_node(QelEvalState *es, PyObject *value) {
    QelDynNode *top = es->dyn_top;
    if (!top || top->kind != QEL_DYN_YIELD_FROM) {
        yf_resume_lost_node(value);
        return nullptr;
    }
    top->u.yield_from.resume = nullptr;
    return &top->u.yield_from;
}

// An exception thrown into the context while it was suspended at an outward
// yield becomes the node's THROW. 1 when one was taken.
static int yf_take_injected_throw(QelEvalState *es, QelDynYieldFromPayload *y) {
    QelContext *ctx = es->ctx;
    if (!ctx || ctx->inject_mode != 1) return 0;
    PyObject *type = ctx->inject_type;
    PyObject *exc = ctx->inject_value;
    ctx->inject_mode = 0;
    ctx->inject_type = nullptr;
    ctx->inject_value = nullptr;
    Py_XSETREF(y->pending_arg_type, type);
    Py_XSETREF(y->pending_arg, exc);
    y->pending_action = QEL_YF_THROW;
    return 1;
}

// The node's drive, or NULL with RuntimeError.
static QelThreadFn yf_node_drive(QelDynYieldFromPayload *y) {
    if (!y->drive) PyErr_SetString(PyExc_RuntimeError, "yield-from node has no drive");
    return y->drive;
}

// Shared by the send and await steps: records what was delivered (`value`,
// stolen) as the node's next action, or the injected throw instead, and
// returns the node's drive. NULL with an exception set.
static QelThreadFn yield_from_resume_take(QelEvalState *es, PyObject *value, uint8_t action,
                                          int none_when_empty) {
    if (!value && PyErr_Occurred()) return nullptr;
    QelDynYieldFromPayload *y = yf_resume_node(es, value);
    if (!y) return nullptr;
    if (yf_take_injected_throw(es, y)) {
        Py_XDECREF(value);
    } else {
        if (!value) {
            if (!none_when_empty) {
                PyErr_SetString(PyExc_RuntimeError, "yield-from resume with no delivery");
                return nullptr;
            }
            value = Py_NewRef(Py_None);
        }
        Py_XSETREF(y->pending_arg, value);
        Py_CLEAR(y->pending_arg_type);
        y->pending_action = action;
    }
    return yf_node_drive(y);
}

static QelOpResult yield_from_resume_send(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    QelThreadFn drive = yield_from_resume_take(es, value, QEL_YF_SEND, 1);
    if (!drive) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN drive(es, nullptr, nullptr);
}

static QelOpResult yield_from_resume_await(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    QelThreadFn drive = yield_from_resume_take(es, value, QEL_YF_STEP, 0);
    if (!drive) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN drive(es, nullptr, nullptr);
}

// The native delegate's own yield (`value`) is yielded outward; an injected
// throw goes to the delegate instead.
static QelOpResult yield_from_resume_emit(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    if (!value && PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    QelDynYieldFromPayload *y = yf_resume_node(es, value);
    if (!y) return qel_op_result(QEL_RES_RAISE);
    if (yf_take_injected_throw(es, y)) {
        Py_XDECREF(value);
        QelThreadFn drive = yf_node_drive(y);
        if (!drive) return qel_op_result(QEL_RES_RAISE);
        QEL_TAIL_RETURN drive(es, nullptr, nullptr);
    }
    if (!value) {
        PyErr_SetString(PyExc_SystemError, "yield-from emit with no value");
        return qel_op_result(QEL_RES_RAISE);
    }
    QEL_TAIL_RETURN yield_from_yield_value(es, nullptr, value);
}
