// The call machinery of the evaluator: call dispatch, the native-resume
// calls with which native code running inside a drive calls something and
// receives the result later in an armed resume step, frame installation,
// settling of call results and awaited values, the call bodies behind the
// call opcodes (functions of plain formals entered through cached frames,
// tail calls reusing the current frame) and star calls.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_chain.h"
#include "eval/eval_state.h"
#include "evaluated.h"
#include "namespace.h"

// The result kinds after which a call is still in progress (NORMAL,
// REPROLOGUE, AWAIT, POLL), as a bit set over kinds.
inline constexpr uint32_t QEL_CALL_ARMING_MASK = 0x10B;
static inline bool qel_call_kind_arms(QelOpResultKind kind) {
    return kind <= QEL_RES_POLL && ((QEL_CALL_ARMING_MASK >> kind) & 1u);
}

// ---------------------------------------------------------------------------
// Dispatch and the native-resume calls (nothing consumes the callable or the
// arguments; args are a host vector: nargs positionals then one value per
// kwnames entry).

QelOpResult qel_call_dispatch(QelEvalState *es, QelCallSlots *slots, PyObject *callable,
                              PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              int tail_call);
QelOpResult qel_call_dispatch_args(QelEvalState *es, QelCallSlots *slots, PyObject *callable,
                                   PyObject *args_tuple, PyObject *kwds_dict, int tail_call);

QelOpResult QelEvalState_Call(QelEvalState *es, PyObject *callable, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames, int tail_call,
                              const QelResumeKind *resume, void *state);

// The result of an evaluator callable's install slot as call dispatch gives
// it: a POLL asks for a prologue pass first, and a NORMAL lets a handler
// continue at es->pc only in a plain code frame with nothing else to run
// first.
static inline QelOpResult qel_call_slot_result(QelEvalState *es, QelOpResult res) {
    if (res.kind == QEL_RES_POLL) return qel_op_result(QEL_RES_REPROLOGUE);
    if (res.kind == QEL_RES_NORMAL) {
        QelDynFrame *f = es->frame;
        if (!es->goal && f && f->u.frame.code && !f->u.frame.resume_kind) return res;
        Py_XDECREF(res.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    }
    return res;
}

// The result of a call that finished at once (val stolen).
QelOpResult qel_entry_value(QelEvalState *es, QelDynFrame *caller, PyObject *val,
                            const QelResumeKind *resume, void *state);

// What a native-resume call makes of a dispatch result for the caller frame
// `caller` that was current when the call began: a call still in progress
// arms it with the resume step, a result that came at once is settled for
// that step.
static inline QelOpResult qel_call_resume_after(QelEvalState *es, QelDynFrame *caller, QelOpResult res,
                                                const QelResumeKind *resume, void *state) {
    if (!resume || res.kind > QEL_RES_POLL) return res;
    if (qel_call_kind_arms(res.kind)) {
        if (caller) {
            caller->u.frame.resume_kind = resume;
            caller->u.frame.resume_state = state;
        }
        return res;
    }
    if (res.kind == QEL_RES_RETURN) return qel_entry_value(es, caller, res.val, resume, state);
    return res;
}

// QelEvalState_Call with positional arguments of a callable whose install
// slot the caller holds already (a compiled function that a transform calls
// directly, checked when the transform was made): the same call, made
// without resolving the callable's slots again.
static inline QelOpResult QelEvalState_CallSlot(QelEvalState *es, QelVectorInstallFunc install,
                                                PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                                const QelResumeKind *resume, void *state) {
    QelDynFrame *caller = es->frame;
    QelOpResult res = qel_call_slot_result(es, install(es, callable, args, nargs, nullptr, 0));
    return qel_call_resume_after(es, caller, res, resume, state);
}
QelOpResult QelEvalState_CallMethod(QelEvalState *es, PyObject *callable, PyObject *self,
                                    PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                    int tail_call, const QelResumeKind *resume, void *state);
QelOpResult QelEvalState_CallArgs(QelEvalState *es, PyObject *callable, PyObject *args_tuple,
                                  PyObject *kwds_dict, int tail_call, const QelResumeKind *resume,
                                  void *state);
QelOpResult QelEvalState_CallInto(QelEvalState *es, PyObject *callable, PyObject *const *args,
                                  Py_ssize_t nargs, PyObject *kwnames, const QelResumeKind *resume,
                                  void *state, uint32_t frame_flags, int tail_call);
// The second half of QelEvalState_CallInto, for a caller that installed the
// receiving native frame itself (the current frame, armed with resume and
// state): the call, its result handed to that frame's step.
QelOpResult QelEvalState_CallIntoFrame(QelEvalState *es, QelDynFrame *frame, PyObject *callable,
                                       PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                       const QelResumeKind *resume, void *state);
// val stolen.
QelOpResult QelEvalState_SettleInto(QelEvalState *es, PyObject *val, const QelResumeKind *resume,
                                    void *state, uint32_t frame_flags);
// Frame installation. ns stolen; NORMAL, POLL or RAISE.
QelOpResult QelEvalState_InstallCallFrame(QelEvalState *es, QelCode *code, PyObject *ns,
                                          int tail_call);
// The installed native frame, or NULL with an exception set.
QelDynFrame *QelEvalState_InstallNativeFrame(QelEvalState *es, const QelResumeKind *resume,
                                             void *state, uint32_t frame_flags, int tail_call);
QelDynFrame *QelResumeFrame_Install(QelEvalState *es, const QelResumeKind *kind, void *state,
                                    QelDynFrame **cache);
// The resume kind of a Procedure's native frame whose function a call site
// entered by slot: its step drops the function's result, as the
// Procedure's own step does, and hands None to the code frame right below
// it by loading that frame's registers, freeing the native frame and going
// on in its code; any other shape below returns None the general way.
extern const QelResumeKind qel_procedure_direct_resume_kind;

// ---------------------------------------------------------------------------
// Settling (val stolen throughout; NULL means failure where said)

// NORMAL with the settled value (new reference) in *out, REPROLOGUE (a fresh
// coroutine now runs as a frame), AWAIT (the drive suspends) or RAISE.
QelOpResult qel_settle_value(QelEvalState *es, PyObject *val, int await_defer, PyObject **out);
QelOpResult QelEvalState_Settle(QelEvalState *es, PyObject *val, PyObject **out);
// Settles and pushes: NORMAL, or the settle result.
QelOpResult QelEvalState_PushOrAwait(QelEvalState *es, PyObject *val);
// Settles; a plain value becomes the pending value and REPROLOGUE results.
QelOpResult QelEvalState_SettleStage(QelEvalState *es, PyObject *val);
// 1 plain value (futures and defer included), 0 awaitable, -1 error.
int QelEval_ResultIsValue(PyObject *result);
// 1 future, 0 not, -1 error.
int qel_isfuture(PyObject *val);

// ---------------------------------------------------------------------------
// Call bodies

enum QelCallFlags : unsigned {
    QEL_CALL_WINDOW = 0x1,              // arguments are the top values of caller_slot
    QEL_CALL_CALLABLE_IN_WINDOW = 0x2,  // the first window value is the callable
    QEL_CALL_EXTRA_SLOT = 0x4,          // one value below the arguments is not passed
    QEL_CALL_TAIL = 0x8,
    QEL_CALL_SELF_PREPENDED = 0x10,     // argv is a separate vector led by the receiver
    QEL_CALL_OWNED = 0x20,              // the body takes over the caller's callable reference
};

enum QelStarFlags : unsigned {
    QEL_STAR_ARGS = 0x1,
    QEL_STAR_KWARGS = 0x2,
};

typedef QelOpResult (*QelCallBodyFn)(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                     PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                                     PyObject *kwnames);

QelOpResult qel_call_body_window_callable(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                          PyObject *callable, PyObject *const *argv,
                                          Py_ssize_t nargs, PyObject *kwnames);
QelOpResult qel_call_body_window_callable_tail(QelEvalState *es, QelSegment **caller_slot,
                                               size_t window, PyObject *callable,
                                               PyObject *const *argv, Py_ssize_t nargs,
                                               PyObject *kwnames);
QelOpResult qel_call_body_window_owned(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                       PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                                       PyObject *kwnames);
QelOpResult qel_call_body_window_owned_prepended(QelEvalState *es, QelSegment **caller_slot,
                                                 size_t window, PyObject *callable,
                                                 PyObject *const *argv, Py_ssize_t nargs,
                                                 PyObject *kwnames);
QelOpResult qel_call_body_window_owned_tail(QelEvalState *es, QelSegment **caller_slot,
                                            size_t window, PyObject *callable,
                                            PyObject *const *argv, Py_ssize_t nargs,
                                            PyObject *kwnames);
QelOpResult qel_call_body_window_owned_tail_prepended(QelEvalState *es, QelSegment **caller_slot,
                                                      size_t window, PyObject *callable,
                                                      PyObject *const *argv, Py_ssize_t nargs,
                                                      PyObject *kwnames);
QelOpResult qel_call_body_any(QelEvalState *es, QelSegment **caller_slot, size_t window,
                              PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                              PyObject *kwnames, unsigned flags);

QelOpResult qel_call_invoke_instance(QelEvalState *es, PyObject *instance, PyObject *target,
                                     int binds, PyObject *const *argv, Py_ssize_t nargs,
                                     PyObject *kwnames, unsigned flags);
// A function called with self (borrowed) before the nargs stack arguments.
QelOpResult qel_call_invoke_self_steal(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                       PyObject *fn, PyObject *self_arg, Py_ssize_t nargs,
                                       unsigned flags);
QelOpResult qel_call_legacy_spill(QelEvalState *es, size_t window, PyObject *callable,
                                  PyObject *const *argv, Py_ssize_t nargs, PyObject *kwnames,
                                  unsigned flags);
QelOpResult qel_call_push(QelEvalState *es, PyObject *callable, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames, int tail_call);
QelOpResult deliver_call_value(QelEvalState *es, PyObject *result, int py_tail,
                               int tail_defer_return);
QelOpResult qel_op_result_PUSH_OR_AWAIT(QelEvalState *es, PyObject *val);
// subject (owned, or NULL to pop it), attr_name and cache (NULL for none).
QelOpResult qel_op_call_star(QelEvalState *es, PyObject *subject, PyObject *attr_name,
                             QelCacheSlot *cache, unsigned opa, int tail);
// A namespace that nothing but its frame can see: exactly a Namespace,
// one reference, no bindings dictionary, untracked by the collector (its
// bit read in place).
static inline int qel_tail_ns_reusable(PyObject *ns) {
    return ns && QelNamespace_CheckExact(ns) && Py_REFCNT(ns) == 1 && !qel_ns_core(ns)->binds &&
           !qel_gc_is_tracked(ns);
}

// After a frame was installed: POLL when the breaker word asks, else NORMAL.
static inline QelOpResult qel_call_installed(QelEvalState *es) {
    return qel_op_result(qel_eval_breaker_set(es) ? QEL_RES_POLL : QEL_RES_NORMAL);
}

// Links a frame taken off a function's cache as the new chain top and
// current frame (depth already checked), flushing the caller's pc, and loads
// the registers from it (pc 0).
[[gnu::always_inline]] static inline void qel_dyn_push_ready_frame(QelEvalState *es,
                                                                   QelDynFrame *frame,
                                                                   uint16_t depth) {
    QelDynFrame *caller = es->frame;
    frame->parent = es->dyn_top;
    frame->node_id = 0;
    frame->u.frame.depth = depth;
    frame->u.frame.pc = 0;
    frame->u.frame.acting_pc = 0;
    frame->u.frame.back_frame = caller;
    if (caller) {
        frame->u.frame.frame_flags |= caller->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND;
        caller->u.frame.pc = es->pc;
        caller->u.frame.acting_pc = es->acting_pc;
    }
    if (frame->stack) {
        frame->stack->back = es->block;
        es->block = &frame->stack;
    }
    es->dyn_top = frame;
    es->frame = frame;
    // A frame without a namespace of its own runs in the one in effect below.
    if (frame->ns) es->namespace_ = frame->ns;
    es->code = frame->u.frame.code;
    es->pc = 0;
    es->acting_pc = 0;
}
