// The run loop: a drive of one context from its host-side preparation to
// the end of the drive, the prologue that decides each pass, the exits of
// the threaded chain, the relay of results of called routines, and the poll.
#include "eval/eval_chain.h"

#include <pthread.h>

#include <cstdint>

#include "domain.h"
#include "dynchain.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_raise.h"
#include "eval/eval_state_moves.h"
#include "namespace.h"
#include "stack.h"
#include "xfer_goal.h"

// ---------------------------------------------------------------------------
// Context flag marks shared by the routines that end a drive.

// The context finished or failed at its root.
static inline void mark_dead(QelContext *ctx) {
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING | QEL_CTX_DEAD);
    ctx->flags |= QEL_CTX_DEAD;
}

// ---------------------------------------------------------------------------
// Transfer goals

// Drives the pending goals. Unless the driver prepared a boundary raise
// itself, an awaiting step becomes the await event and an error goes to
// raise processing.
static QelOpResult drive_goal(QelEvalState *es) {
    int boundary = 0;
    QelOpResult r = qel_xfer_goal_drive(es, &boundary);
    if (boundary) return r;
    if (r.kind == QEL_RES_AWAIT) return eval_event_await(es, r.val);
    if (r.kind == QEL_RES_RAISE) return process_raise(es);
    return r;
}

// ---------------------------------------------------------------------------
// The poll

void qel_eval_poll_now(void) {
    // What runs at a poll (another thread, a signal handler, a finaliser)
    // may look at a caught exception: its records are made first.
    qel_eval_catch_records_due();
    PyThreadState *ts = PyThreadState_GetUnchecked();
    if (!ts) return;
    if (ts->eval_breaker & _PY_GIL_DROP_REQUEST_BIT) {
        PyThreadState *saved = PyEval_SaveThread();
        PyEval_RestoreThread(saved);
    }
    // Pending calls, signal handlers and a scheduled collection run host
    // code, which must not start with an exception already set; an error
    // that is pending is raised first and the work is done at the next poll.
    if (PyErr_Occurred()) return;
    if (Py_MakePendingCalls() < 0) return;
    // The host's pending-work handler checks signals and runs a collection
    // that is due (and clears its request bit, so polls stop repeating).
    (void)_Py_HandlePending(ts);
}

extern "C" QelOpResult qel_eval_poll(QelEvalState *es, void *, PyObject *) {
    qel_eval_poll_now();
    if (PyErr_Occurred()) QEL_EXIT_PROLOGUE(es);
    QEL_DISPATCH_PC(es);
}

// ---------------------------------------------------------------------------
// Dispatch at es->pc

// A frame with no code and no armed step, or a pc outside its code, cannot be
// dispatched; the drive ends with FATAL rather than reading past the code.
[[gnu::cold]] static QelOpResult dispatch_impossible(QelEvalState *es) {
    if (!es->frame) {
        PyErr_SetString(PyExc_SystemError, "qelvani eval: no interpreter frame during instruction fetch");
    } else if (!es->code) {
        PyErr_Format(PyExc_SystemError, "qelvani eval: frame has no bytecode (pc=%u)", es->pc);
    } else {
        PyErr_Format(PyExc_SystemError, "qelvani eval: program counter out of bounds (pc=%u, len=%u)",
                     es->pc, es->code->code_len);
    }
    if (es->ctx) mark_dead(es->ctx);
    es->terminal = 1;
    return qel_op_result(QEL_RES_FATAL);
}

extern "C" QelOpResult qel_eval_dispatch_pc(QelEvalState *es, void *, PyObject *) {
    QelOp *op = qel_eval_op_at_pc(es);
    if (__builtin_expect(op == nullptr, 0)) {
        // A native frame with its step armed is served by the prologue.
        if (es->frame && es->frame->u.frame.resume_kind) QEL_EXIT_PROLOGUE(es);
        return dispatch_impossible(es);
    }
    QEL_DISPATCH_OP(es, op);
}

// ---------------------------------------------------------------------------
// Deliveries to armed steps and the decisions after a delivery

QelOpResult qel_eval_delivery_done(QelEvalState *es) {
    QelDynFrame *f = es->frame;
    if (f && f->u.frame.code && !f->u.frame.resume_kind && !es->pending_value && !es->goal) {
        return qel_op_result(qel_eval_error_pending(es) ? QEL_RES_REPROLOGUE : QEL_RES_DISPATCH);
    }
    return qel_op_result(QEL_RES_REPROLOGUE);
}

// Settles the chain top after a thunk frame returned into it: a finished
// leave step unlinks the node, and a return the node held back goes on.
QelOpResult qel_eval_post_opcode_control_returned_after_hook(QelEvalState *es) {
    QelDynNode *top = es->dyn_top;
    if (!top || top->kind == QEL_DYN_FRAME) return qel_eval_delivery_done(es);
    QelObligation ob{};
    ob.kind = QEL_OB_NONE;
    QelOpResult r = qel_dyn_settle_top(es, &ob);
    if (r.kind == QEL_RES_RAISE) return process_raise(es);
    if (r.kind == QEL_RES_AWAIT) return eval_event_await(es, r.val);
    Py_XDECREF(r.val);
    if (ob.kind == QEL_OB_RETURN) return QelEval_ResumeReturn(es, &ob);
    return qel_eval_delivery_done(es);
}

extern "C" QelOpResult qel_eval_control_returned(QelEvalState *es, void *, PyObject *) {
    QelOpResult r = qel_eval_post_opcode_control_returned_after_hook(es);
    if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
    if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
    return r;
}

// Applies a step's result as eval_step_resume_delivery hands it back.
static QelOpResult finish_step_result(QelEvalState *es, QelOpResult r) {
    switch (r.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_POLL:
        return qel_op_result(QEL_RES_REPROLOGUE);
    default:
        break;
    }
    if (es->terminal) return r;
    r = apply_qel_op_result(es, r);
    if (r.kind == QEL_RES_DISPATCH) return qel_op_result(QEL_RES_REPROLOGUE);
    return r;
}

// Takes the armed step off the current frame and the value it is to receive.
// True: the step is to be called with *kind, *state and *value. False: the
// delivery is decided without calling the step, and *out is its result as
// the step would have returned it (the settle stage, or a failure).
static bool resume_delivery_prepare(QelEvalState *es, const QelResumeKind **kind_out, void **state_out,
                                    PyObject **value_out, QelOpResult *out) {
    QelDynFrame *f = es->frame;
    if (!f || !f->u.frame.resume_kind) {
        PyErr_SetString(PyExc_SystemError, "resume delivery: the current frame has no armed step");
        *out = qel_op_result(QEL_RES_RAISE);
        return false;
    }
    const QelResumeKind *kind = f->u.frame.resume_kind;
    void *state = f->u.frame.resume_state;
    f->u.frame.resume_kind = nullptr;
    f->u.frame.resume_state = nullptr;

    PyObject *value = es->pending_value;
    es->pending_value = nullptr;
    if (!value && !f->u.frame.code && es->block && *es->block && (*es->block)->len > 0) {
        value = QelStack_PopRef(es->block);
        if (!value) {
            f->u.frame.resume_kind = kind;
            f->u.frame.resume_state = state;
            *out = qel_op_result(QEL_RES_RAISE);
            return false;
        }
    }
    if (value && kind->settle) {
        // A settling step never sees an awaitable other than a future or a
        // defer: the step stays armed while the value is settled, and the
        // settled value comes back to it as the pending value.
        int plain = QelEval_ResultIsValue(value);
        if (plain <= 0) {
            f->u.frame.resume_kind = kind;
            f->u.frame.resume_state = state;
            if (plain < 0) {
                // The step stays armed, so that its state stays owned by the
                // frame and the step receives the error.
                Py_DECREF(value);
                *out = qel_op_result(QEL_RES_RAISE);
            } else {
                *out = QelEvalState_SettleStage(es, value);
            }
            return false;
        }
    }
    *kind_out = kind;
    *state_out = state;
    *value_out = value;
    return true;
}

QelOpResult eval_step_resume_delivery(QelEvalState *es) {
    const QelResumeKind *kind = nullptr;
    void *state = nullptr;
    PyObject *value = nullptr;
    QelOpResult r;
    if (!resume_delivery_prepare(es, &kind, &state, &value, &r)) return finish_step_result(es, r);
    return finish_step_result(es, kind->fn(es, state, value));
}

// ---------------------------------------------------------------------------
// The prologue

// A pending goal is driven (a ready one supersedes a pending value). True
// when its result, in *out, ends this pass; false when the pass goes on to
// the current frame.
static bool goal_stops_pass(QelEvalState *es, QelOpResult *out) {
    Py_CLEAR(es->pending_value);
    *out = drive_goal(es);
    return out->kind != QEL_RES_NORMAL || es->terminal;
}

// The prologue hands a delivery to the armed step by a guaranteed tail call,
// so that a step which re-enters the prologue (or compiled code that returns
// into a step through a poll) never stacks prologue passes on the C stack.
// The step's result then goes to whoever entered the prologue, which treats
// it as the delivery would (NORMAL, REPROLOGUE and POLL ask for another pass,
// the other kinds are applied).
extern "C" QelOpResult qel_eval_prologue(QelEvalState *es, void *, PyObject *) {
    if (qel_eval_breaker_set(es)) qel_eval_poll_now();
    for (;;) {
        QelOpResult r;
        bool deliver = false;
        bool error = qel_eval_error_pending(es);
        bool ready = es->goal && qel_xfer_goal_will_drive(es);
        if (es->pending_value && !error && !ready) {
            deliver = true;
        } else if (error) {
            QelDynFrame *f = es->frame;
            if (!es->goal && f && !f->u.frame.code && f->u.frame.resume_kind) {
                deliver = true;
            } else {
                r = process_raise(es);
            }
        } else if (es->goal && goal_stops_pass(es, &r)) {
            // The goal's own result (a step running as a frame, an await, a
            // raise) decides the pass.
        } else if (es->frame && es->frame->u.frame.resume_kind) {
            deliver = true;
        } else {
            QelOp *op = qel_eval_op_at_pc(es);
            if (__builtin_expect(op == nullptr, 0)) return dispatch_impossible(es);
            es->acting_pc = es->pc;
            es->pc++;
            QEL_DISPATCH_OP(es, op);
        }
        if (deliver) {
            const QelResumeKind *kind = nullptr;
            void *state = nullptr;
            PyObject *value = nullptr;
            if (resume_delivery_prepare(es, &kind, &state, &value, &r)) {
                QEL_TAIL_RETURN kind->fn(es, state, value);
            }
            r = finish_step_result(es, r);
        }
        if (r.kind != QEL_RES_REPROLOGUE) return r;
        if (qel_eval_breaker_set(es)) qel_eval_poll_now();
    }
}

// ---------------------------------------------------------------------------
// Exits

extern "C" QelOpResult qel_eval_raise(QelEvalState *es, void *, PyObject *) {
    QelOpResult r = process_raise(es);
    if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
    return r;
}

extern "C" QelOpResult qel_eval_await(QelEvalState *es, void *, PyObject *val) {
    QelOpResult r = eval_event_await(es, val);
    if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
    return r;
}

extern "C" QelOpResult qel_eval_relay(QelEvalState *es, void *insn, PyObject *val) {
    QelOpResultKind kind = qel_eval_kind_of(insn);
    switch (kind) {
    case QEL_RES_YIELD:
        QEL_TAIL_RETURN qel_yield_deliver(es, nullptr, val);
    case QEL_RES_AWAIT:
        QEL_TAIL_RETURN qel_eval_await(es, nullptr, val);
    case QEL_RES_RETURN:
        QEL_TAIL_RETURN qel_return_deliver(es, nullptr, val);
    default:
        break;
    }
    // The other kinds carry no value; one that arrives anyway is released.
    Py_XDECREF(val);
    switch (kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_DISPATCH:
        QEL_DISPATCH_PC(es);
    case QEL_RES_REPROLOGUE:
        QEL_EXIT_PROLOGUE(es);
    case QEL_RES_RAISE:
        QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_CONTROL_RETURNED:
        QEL_TAIL_RETURN qel_eval_control_returned(es, nullptr, nullptr);
    case QEL_RES_POLL:
        QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
    default:
        return qel_op_result(QEL_RES_FATAL);
    }
}

// ---------------------------------------------------------------------------
// Applying results at the run loop

// The nearest generator node below the current frame, or NULL.
static QelDynNode *find_gen_below_frame(QelEvalState *es) {
    QelDynNode *n = es->frame ? es->frame->parent : nullptr;
    for (; n; n = n->parent) {
        if (n->kind == QEL_DYN_GEN) return n;
    }
    return nullptr;
}

QelOpResult apply_qel_op_result(QelEvalState *es, QelOpResult res) {
    switch (res.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_POLL:
        Py_XDECREF(res.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    case QEL_RES_YIELD: {
        QelDynNode *gen = find_gen_below_frame(es);
        if (!gen) {
            Py_XDECREF(res.val);
            PyErr_SetString(PyExc_RuntimeError, "yield outside generator: no generator node on chain");
            return qel_op_result(QEL_RES_FATAL);
        }
        return eval_event_yield(es, gen, res.val);
    }
    case QEL_RES_AWAIT:
        return eval_event_await(es, res.val);
    case QEL_RES_RETURN:
        if (es->dyn_top && es->dyn_top == es->frame) return eval_event_return_at_frame(es, res.val);
        return eval_event_return_unwind(es, res.val);
    case QEL_RES_RAISE:
        Py_XDECREF(res.val);
        return process_raise(es);
    case QEL_RES_CONTROL_RETURNED:
        Py_XDECREF(res.val);
        return qel_eval_post_opcode_control_returned_after_hook(es);
    default:
        Py_XDECREF(res.val);
        return qel_op_result(QEL_RES_FATAL);
    }
}

// ---------------------------------------------------------------------------
// Phases before the first prologue pass

// Starts the drive with the context's entry call (used once): the callable
// is called into a native receiving frame armed with the entry's resume kind,
// so that a result that comes at once is the pending value of that step.
QelOpResult eval_phase_entry_call(QelEvalState *es) {
    const QelEntryCall *call = es->ctx->entry_call;
    es->ctx->entry_call = nullptr;
    QelOpResult r = QelEvalState_CallInto(es, call->callable, call->args, call->nargs, call->kwnames,
                                          call->resume, nullptr, call->frame_flags, 0);
    if (r.kind == QEL_RES_NORMAL || r.kind == QEL_RES_REPROLOGUE) return qel_op_result(QEL_RES_NORMAL);
    r = apply_qel_op_result(es, r);
    if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_DISPATCH) return qel_op_result(QEL_RES_NORMAL);
    return r;
}

QelOpResult eval_phase_transfer(QelEvalState *es) {
    QelOpResult r = drive_goal(es);
    if (r.kind == QEL_RES_NORMAL) {
        if (es->frame) return r;
        mark_dead(es->ctx);
        es->terminal = 1;
        return qel_op_result(QEL_RES_RETURN, Py_NewRef(Py_None));
    }
    if (r.kind == QEL_RES_REPROLOGUE) return qel_op_result(QEL_RES_NORMAL);
    return r;
}

// The revive phase: delivers what was sent or thrown where the context was
// suspended. NORMAL goes on to the loop; any other result ends the drive.
static QelOpResult eval_phase_entry(QelEvalState *es, PyObject *send_val, PyObject *throw_typ,
                                    PyObject *throw_exc) {
    QelContext *ctx = es->ctx;
    QelEvalMode mode = QEL_MODE_NORMAL;
    QelObligation ob{};
    ob.kind = QEL_OB_NONE;
    bool sent = send_val || throw_typ || throw_exc;
    if (sent) {
        if (ctx->suspension_event == QEL_SUSP_YIELD) {
            mode = revive_yield(es, send_val, throw_typ, throw_exc);
        } else {
            QelOpResult r = entry_revive_await(es, send_val, throw_typ, throw_exc, &mode, &ob);
            if (r.kind == QEL_RES_AWAIT) {
                ctx->suspension_event = QEL_SUSP_AWAIT;
                return r;
            }
        }
    } else if (ctx->suspension_event == QEL_SUSP_YIELD) {
        mode = revive_yield(es, Py_None, nullptr, nullptr);
    } else if (ctx->suspension_event == QEL_SUSP_AWAIT && !ctx->py_await_iter) {
        QelOpResult r = entry_revive_await(es, Py_None, nullptr, nullptr, &mode, &ob);
        if (r.kind == QEL_RES_AWAIT) {
            ctx->suspension_event = QEL_SUSP_AWAIT;
            return r;
        }
    }
    ctx->suspension_event = QEL_SUSP_NONE;

    QelOpResult r = qel_op_result(QEL_RES_NORMAL);
    if (mode == QEL_MODE_EXCEPTION) {
        r = process_raise(es);
        if (r.kind == QEL_RES_REPROLOGUE) r.kind = QEL_RES_NORMAL;
        return r;
    }
    if (ob.kind == QEL_OB_RETURN) {
        r = QelEval_ResumeReturn(es, &ob);
    } else if ((send_val || es->pending_value) && es->frame && es->frame->u.frame.resume_kind) {
        r = eval_step_resume_delivery(es);
    } else {
        return r;
    }
    switch (r.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_DISPATCH:
    case QEL_RES_POLL:
        return qel_op_result(QEL_RES_NORMAL);
    default:
        return r;
    }
}

// ---------------------------------------------------------------------------
// The drive

// True when the code the context is about to run uses fast slots and its
// namespace cannot serve them; the error is set.
static bool fast_slots_unsupported(QelContext *ctx) {
    QelDynFrame *top = ctx->frame_top;
    if (!top || !top->u.frame.code || !(top->u.frame.code->flags & QEL_CODE_USES_FAST)) return false;
    PyObject *ns = ctx->namespace_ ? ctx->namespace_ : top->ns;
    if (ns && (QelNamespace_CheckExact(ns) || QelCollectorNamespace_CheckExact(ns))) return false;
    PyErr_Format(PyExc_RuntimeError, "code uses fast slots but namespace does not support them: %R",
                 ns ? ns : Py_None);
    return true;
}

// Whether an entry of the handled-exception stack holds an exception.
static inline bool exc_item_holds(const _PyErr_StackItem *item) {
    return item && item->exc_value && item->exc_value != Py_None;
}

// True when the thread handles an exception (what sys.exc_info() reports):
// the topmost entry of its handled-exception stack that holds one, as the
// host finds it, is not None. Read in place, so that a drive whose caller
// and context handle nothing (the common case) swaps nothing and takes no
// references.
static bool handled_exception_set(PyThreadState *ts) {
    if (!ts) return false;
    _PyErr_StackItem *item = ts->exc_info;
    while (item && !exc_item_holds(item) && item->previous_item) item = item->previous_item;
    return exc_item_holds(item);
}

// True when the top entry of the thread's handled-exception stack holds an
// exception. At the end of a drive that found no handled exception anywhere
// on the stack when it started, this is the whole answer: the entries below
// the top belong to callers suspended around the drive and are unchanged.
static inline bool top_handled_exception_set(PyThreadState *ts) {
    return ts && exc_item_holds(ts->exc_info);
}

bool qel_eval_hide_handled(PyThreadState *ts, QelExcState *saved) {
    QelExc_Init(saved);
    if (!handled_exception_set(ts)) return false;
    QelExc_Fetch(saved);
    if (QelExc_Held(saved)) PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return true;
}

void qel_eval_restore_handled(PyThreadState *ts, QelExcState *saved, bool hidden) {
    if (!(hidden ? handled_exception_set(ts) : top_handled_exception_set(ts)) && !QelExc_Held(saved)) return;
    // What the code left handled is released once the saved exception is
    // back, as the drive's context releases it when it is recycled.
    QelExcState left;
    QelExc_Init(&left);
    QelExc_Fetch(&left);
    PyErr_SetExcInfo(saved->type, saved->value, saved->tb);
    QelExc_Init(saved);
    QelExc_Clear(&left);
}

// Drives nest on the C stack when host code calls compiled code that calls
// host code again (an operator's special method, say), and the host's count
// of nested calls does not bound the stack they take: a thread with a small
// stack would run out of it before the count stops the recursion. A drive
// therefore also refuses to start within this many bytes of the bottom of
// its thread's stack, leaving room for the error's way back out.
inline constexpr uintptr_t QEL_DRIVE_STACK_RESERVE = 64 * 1024;

// The calling thread's stack as its thread library reports it, found at the
// thread's first drive: its lowest address `base`, with the refusing zone
// below `floor`. Unknown (base 0), nothing is refused. Every drive reads
// it, so it is reached through the initial-exec model (an offset from the
// thread pointer) rather than a call into the dynamic linker; its few bytes
// fit the static TLS room the C library keeps for modules loaded later.
struct DriveStack {
    uintptr_t base, floor;
    bool found;
};
static thread_local DriveStack drive_stack __attribute__((tls_model("initial-exec")));

[[gnu::cold]] [[gnu::noinline]] static void drive_stack_find(DriveStack *s) {
    s->found = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 2 * QEL_DRIVE_STACK_RESERVE) {
        s->base = reinterpret_cast<uintptr_t>(addr);
        s->floor = s->base + QEL_DRIVE_STACK_RESERVE;
    }
    pthread_attr_destroy(&attr);
}

// True when the current stack position lies in the refusing zone of the
// thread's stack (a position outside it, as on a stack that some library
// switched to, is never refused).
static inline bool drive_stack_exhausted(void) {
    DriveStack *s = &drive_stack;
    if (!s->found) [[unlikely]]
        drive_stack_find(s);
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return sp < s->floor && sp >= s->base;
}

// The drive's recursion guard, on the thread state the drive already holds:
// the same count and the same check as Py_EnterRecursiveCall, and the stack
// reserve above.
static inline bool drive_recursion_enter(PyThreadState *ts) {
    if (drive_stack_exhausted()) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in qelvani_eval");
        return true;
    }
    if (!ts) return Py_EnterRecursiveCall(" in qelvani_eval") != 0;
    return _Py_EnterRecursiveCallTstate(ts, " in qelvani_eval") != 0;
}

static inline void drive_recursion_leave(PyThreadState *ts) {
    if (!ts) {
        Py_LeaveRecursiveCall();
        return;
    }
    _Py_LeaveRecursiveCallTstate(ts);
}

// The loop of prologue passes and applied results, from the result `r` of
// the first pass.
static QelOpResult run_loop_from(QelEvalState *es, QelOpResult r) {
    for (;;) {
        if (es->terminal || r.kind == QEL_RES_FATAL) return r;
        if (r.kind != QEL_RES_REPROLOGUE) {
            r = apply_qel_op_result(es, r);
            if (r.kind != QEL_RES_REPROLOGUE && r.kind != QEL_RES_DISPATCH) return r;
        }
        r = qel_eval_prologue(es, nullptr, nullptr);
    }
}

static QelOpResult run_loop(QelEvalState *es) {
    return run_loop_from(es, qel_eval_prologue(es, nullptr, nullptr));
}

// What a drive sets aside on the host side for as long as it runs: the
// thread state it looked up once, the thread's block it is registered on,
// and the caller's handled exception.
struct DriveHost {
    PyThreadState *ts;
    QelTlsState *tls;
    QelExcState caller;
    bool caller_handles;
};

// The host side of a drive's start: the recursion guard, the handled
// exception swap, the drive's reference to the context, its registration on
// the thread and the evaluation state bound to the context (the chain is not
// thawed yet). False, with the guard's error set and nothing changed, when
// the guard refuses the drive.
[[gnu::always_inline]] static inline bool drive_enter(QelContext *ctx, QelEvalState *es, DriveHost *h,
                                                     PyThreadState *ts) {
    // The thread state (the calling thread's, NULL when there is none) is
    // looked up once; the guard, the exception swap, the thread's block and
    // the evaluation state all use it.
    h->ts = ts;
    if (drive_recursion_enter(ts)) return false;

    // The context runs with its own handled exception; the caller's comes back
    // at the end. Nothing is swapped when neither side has one.
    QelExc_Init(&h->caller);
    h->caller_handles = handled_exception_set(ts);
    if (h->caller_handles) QelExc_Fetch(&h->caller);
    if ((h->caller_handles && QelExc_Held(&h->caller)) || QelExc_Held(&ctx->exc_info)) {
        QelExcState mine = ctx->exc_info;
        QelExc_Init(&ctx->exc_info);
        PyErr_SetExcInfo(mine.type, mine.value, mine.tb);
    }

    Py_INCREF(reinterpret_cast<PyObject *>(ctx));
    // Registered on the thread before it is initialised; nothing reads it
    // in between.
    h->tls = qel_tls_enter_drive_on(ctx, es, ts);
    qel_eval_state_init_on(es, ctx, qel_tls_breaker(h->tls), ts);
    return true;
}

// The end of every drive that drive_enter started: the chain goes back into
// the context, the thread forgets the drive, the handled exceptions are
// swapped back and the guard and the reference are released.
[[gnu::always_inline]] static inline void drive_leave(QelContext *ctx, QelEvalState *es, DriveHost *h) {
    PyThreadState *ts = h->ts;
    qel_tls_pop_active_eval(h->tls);
    qel_eval_state_flush(es);
    qel_eval_state_freeze(es);
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
    qel_tls_leave_drive(h->tls, ctx);

    // The context keeps what its code handles now, and the caller's handled
    // exception comes back. When the caller handled nothing (its record is
    // empty) and nothing is handled now, there is nothing to move.
    bool handles_now = h->caller_handles ? handled_exception_set(ts) : top_handled_exception_set(ts);
    if (handles_now || h->caller_handles) {
        QelExcState current;
        QelExc_Init(&current);
        if (handles_now) QelExc_Fetch(&current);
        if (QelExc_Held(&current) || QelExc_Held(&h->caller)) {
            QelExc_Clear(&ctx->exc_info);
            ctx->exc_info = current;
            PyErr_SetExcInfo(h->caller.type, h->caller.value, h->caller.tb);
        } else {
            QelExc_Clear(&current);
            QelExc_Clear(&h->caller);
        }
    }
    drive_recursion_leave(ts);
    Py_DECREF(reinterpret_cast<PyObject *>(ctx));
}

QelOpResult qelvani_eval(QelContext *ctx, PyObject *send_val, PyObject *throw_typ,
                         PyObject *throw_exc) {
    if (!ctx) {
        PyErr_SetString(PyExc_RuntimeError, "NULL context for qelvani_eval");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (fast_slots_unsupported(ctx)) return qel_op_result(QEL_RES_RAISE);
    QelEvalState es;
    DriveHost host;
    if (!drive_enter(ctx, &es, &host, PyThreadState_GetUnchecked())) return qel_op_result(QEL_RES_RAISE);
    qel_eval_state_thaw(&es);
    if (es.dyn_top) qel_dyn_resync_chain(&es);
    ctx->flags |= QEL_CTX_RUNNING;

    QelOpResult res = qel_op_result(QEL_RES_NORMAL);
    if (ctx->entry_call) res = eval_phase_entry_call(&es);
    if (res.kind == QEL_RES_NORMAL) res = eval_phase_entry(&es, send_val, throw_typ, throw_exc);
    if (res.kind == QEL_RES_NORMAL && es.goal) res = eval_phase_transfer(&es);
    if (res.kind == QEL_RES_NORMAL) {
        QelEvalState_PythonResumeSet(&es, nullptr, 0);
        res = run_loop(&es);
    }

    drive_leave(ctx, &es, &host);
    return res;
}

// True when a context suspended at a yield can be resumed by
// qelvani_eval_resume_yield: its current frame is a code frame with no step
// armed, with a block and a namespace, and nothing else waits to be taken up
// by the drive's phases (no entry call, transfer goal, parked await
// iterator, resume inject or parked throw) and no drive runs it.
static inline bool resumable_at_yield(const QelContext *ctx) {
    const QelDynFrame *f = ctx->frame_top;
    return ctx->suspension_event == QEL_SUSP_YIELD && ctx->dyn_top && f && f->u.frame.code &&
           !f->u.frame.resume_kind && ctx->block && *ctx->block && ctx->namespace_ && !ctx->entry_call &&
           !ctx->goal && !ctx->py_await_iter && !ctx->py_resume_inject && !ctx->inject_mode &&
           !(ctx->flags & QEL_CTX_RUNNING);
}

// The run of a drive whose phases are done: the first prologue pass finds
// nothing to do but dispatch the current frame's instruction at its pc,
// which runs at once, unless the drive must poll or raise or something is
// left for a step; the run loop takes everything else.
[[gnu::always_inline]] static inline QelOpResult run_from_current_pc(QelEvalState *es) {
    QelOp *op = qel_eval_op_at_pc(es);
    if (op && !qel_eval_breaker_set(es) && !qel_eval_error_pending(es) && !es->pending_value &&
        !es->goal && !es->frame->u.frame.resume_kind) {
        es->acting_pc = es->pc;
        es->pc++;
        return run_loop_from(es, op->fn(es, op, nullptr));
    }
    return run_loop(es);
}

QelOpResult qelvani_eval_resume_yield(QelContext *ctx, PyObject *send_val) {
    if (!ctx || !resumable_at_yield(ctx)) return qelvani_eval(ctx, send_val, nullptr, nullptr);
    if (fast_slots_unsupported(ctx)) return qel_op_result(QEL_RES_RAISE);
    QelEvalState es;
    DriveHost host;
    if (!drive_enter(ctx, &es, &host, PyThreadState_GetUnchecked())) return qel_op_result(QEL_RES_RAISE);
    // The registers the drive that suspended at the yield froze are those a
    // resynchronisation computes: nothing moves a suspended context's chain
    // but a drive of it (a generator taken over by another drive empties
    // the context).
    qel_eval_state_thaw(&es);
    ctx->flags |= QEL_CTX_RUNNING;

    QelOpResult res = qel_op_result(QEL_RES_NORMAL);
    // The yield's value on the frame's stack (None) gives way to the sent
    // value; when it is that value already there is nothing to replace.
    QelSegment *seg = *es.block;
    PyObject *sent = send_val ? send_val : Py_None;
    if (seg->len > 0 && seg->objs[seg->len - 1] == sent) {
        ctx->suspension_event = QEL_SUSP_NONE;
    } else {
        res = eval_phase_entry(&es, send_val, nullptr, nullptr);
        if (res.kind == QEL_RES_NORMAL && es.goal) res = eval_phase_transfer(&es);
    }
    if (res.kind == QEL_RES_NORMAL) {
        ctx->py_resume_kind = 0;
        res = run_from_current_pc(&es);
    }

    drive_leave(ctx, &es, &host);
    return res;
}

// True when `ctx` holds nothing a drive's phases would take up before they
// make its entry call: no chain (and so no registers frozen into it), no
// transfer goal, entry call, suspension, resume inject or parked throw, and
// no drive runs it. A new context and a recycled one are such contexts.
static inline bool entry_ready(const QelContext *ctx) {
    return !ctx->dyn_top && !ctx->frame_top && !ctx->block && !ctx->namespace_ && !ctx->goal &&
           !ctx->entry_call && ctx->suspension_event == QEL_SUSP_NONE && !ctx->py_resume_inject &&
           !ctx->py_resume_kind && !ctx->inject_mode && !(ctx->flags & QEL_CTX_RUNNING);
}

// The entry call phase of qelvani_eval_entry: eval_phase_entry_call with the
// receiving native frame taken from *root_spare when it holds one.
static QelOpResult entry_call_into_root(QelEvalState *es, const QelEntryCall *call, QelDynFrame **root_spare) {
    QelOpResult r;
    QelDynFrame *root = root_spare && *root_spare
                            ? QelResumeFrame_Install(es, call->resume, nullptr, root_spare)
                            : QelEvalState_InstallNativeFrame(es, call->resume, nullptr, call->frame_flags, 0);
    if (root) {
        root->u.frame.frame_flags |= call->frame_flags;
        r = QelEvalState_CallIntoFrame(es, root, call->callable, call->args, call->nargs, call->kwnames,
                                       call->resume, nullptr);
    } else {
        r = qel_op_result(QEL_RES_RAISE);
    }
    if (r.kind == QEL_RES_NORMAL || r.kind == QEL_RES_REPROLOGUE) return qel_op_result(QEL_RES_NORMAL);
    r = apply_qel_op_result(es, r);
    if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_DISPATCH) return qel_op_result(QEL_RES_NORMAL);
    return r;
}

QelOpResult qelvani_eval_entry(QelContext *ctx, const QelEntryCall *call, PyThreadState *ts,
                               QelDynFrame **root_spare) {
    if (!entry_ready(ctx)) {
        ctx->entry_call = call;
        QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
        ctx->entry_call = nullptr;
        return r;
    }
    QelEvalState es;
    DriveHost host;
    // With no chain there is nothing to thaw and no fast-slot code to check:
    // the registers stay as the state's initialisation left them.
    if (!drive_enter(ctx, &es, &host, ts)) return qel_op_result(QEL_RES_RAISE);
    ctx->flags |= QEL_CTX_RUNNING;

    QelOpResult res = entry_call_into_root(&es, call, root_spare);
    // The revive phase of a context that was not suspended: a result the call
    // gave at once is delivered to the receiving frame's step.
    if (res.kind == QEL_RES_NORMAL && es.pending_value && es.frame && es.frame->u.frame.resume_kind) {
        res = eval_step_resume_delivery(&es);
        switch (res.kind) {
        case QEL_RES_NORMAL:
        case QEL_RES_REPROLOGUE:
        case QEL_RES_DISPATCH:
        case QEL_RES_POLL:
            res = qel_op_result(QEL_RES_NORMAL);
            break;
        default:
            break;
        }
    }
    if (res.kind == QEL_RES_NORMAL && es.goal) res = eval_phase_transfer(&es);
    if (res.kind == QEL_RES_NORMAL) {
        if (ctx->py_resume_inject || ctx->py_resume_kind) QelEvalState_PythonResumeSet(&es, nullptr, 0);
        res = run_from_current_pc(&es);
    }

    drive_leave(ctx, &es, &host);
    return res;
}
