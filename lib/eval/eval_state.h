// The evaluation state: the registers of one drive of the evaluator, kept on
// the native stack of the drive, and the small operations every handler,
// driver and native step uses on them.
//
// While a drive runs, the state owns the context's dynamic chain, its pending
// transfer goals and a pending value for the current frame's armed resume
// step; the context's own chain fields are empty until the drive freezes the
// chain back into it.
#pragma once

#include "lib.h"

#include "compat_313.h"

// A frame node of the dynamic chain (declared with the chain).
struct QelDynFrame;

// The registers of one drive. `namespace_` is the namespace register (the
// name itself is reserved in C++). frame, code, block, namespace_, pc and
// acting_pc always equal what a full resynchronisation from dyn_top computes.
struct QelEvalState {
    QelContext *ctx;               // the context being driven (the drive holds a reference)
    QelDynNode *dyn_top;           // top of the dynamic chain (owned by the drive)
    QelXferGoal *goal;             // innermost pending transfer goal, or NULL
    QelDynFrame *frame;            // current frame node
    QelCode *code;                 // current frame's code (borrowed; NULL for a native frame)
    QelSegment **block;            // slot holding the current value-stack segment
    PyObject *namespace_;          // namespace the current code runs in (borrowed)
    uint32_t pc;                   // next instruction to dispatch
    uint32_t acting_pc;            // instruction the evaluator acts on behalf of
    PyObject *pending_value;       // owned: a value for the armed resume step
    const volatile QelBreakerWord *breaker;  // eval-breaker word polled by the run loop
    uint16_t recursion_limit;      // frame-depth limit of this drive, 1..65535
    uint8_t terminal;              // set when the drive must end
    PyThreadState *tstate;         // the thread the drive runs on (NULL: look it up)
    // Owned, untracked: a delimited continuation object whose record its
    // last call spent, with the record still holding the drive's context
    // and token, kept for the next capture of the drive to take over
    // instead of freeing the pair and making another (released when the
    // drive ends). Nothing else refers to it.
    PyObject *spare_continuation;
};

// The bits of the breaker word that make the evaluator poll: a request to
// drop the global lock (bit 0), pending signals (bit 1) and a scheduled
// collection (bit 4). Calls to do (bit 2) are not polled for.
inline constexpr QelBreakerWord QEL_BREAKER_MASK = 0x13;

// True when the drive's breaker word asks for a poll.
static inline bool qel_eval_breaker_set(const QelEvalState *es) {
    return (*es->breaker & QEL_BREAKER_MASK) != 0;
}

// True when a host exception is pending. The drive's thread state is read
// directly: the hot handlers that must check ask without a call.
static inline bool qel_eval_error_pending(const QelEvalState *es) {
    PyThreadState *ts = es->tstate;
    return ts ? ts->current_exception != nullptr : PyErr_Occurred() != nullptr;
}

// PyObject_Vectorcall on the drive's thread state: the host's own body of
// that call (the callable's vector call or its tp_call, then the check of
// the result against the error indicator) without looking the thread state
// up again.
static inline PyObject *qel_eval_vectorcall(const QelEvalState *es, PyObject *callable, PyObject *const *args,
                                            size_t nargsf, PyObject *kwnames) {
    PyThreadState *ts = es->tstate;
    return ts ? _PyObject_VectorcallTstate(ts, callable, args, nargsf, kwnames)
              : PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// Takes the pending exception (owned, NULL when none) and leaves the error
// indicator clear, as PyErr_GetRaisedException does, on the drive's thread
// state.
static inline PyObject *qel_eval_take_error(const QelEvalState *es) {
    return qel_error_take_on(es->tstate);
}

// Makes `exc` (taken; may be NULL) the pending exception, releasing one
// still pending, as PyErr_SetRaisedException does.
static inline void qel_eval_restore_error(const QelEvalState *es, PyObject *exc) {
    qel_error_restore_on(es->tstate, exc);
}

// Zeroes the state and binds it to `ctx`. The breaker word is `breaker`, else
// the current thread state's, else the static word that always reads 1. The
// frame-depth limit is the host's recursion limit clamped to 1..65535.
void QelEvalState_Init(QelEvalState *es, QelContext *ctx, const volatile QelBreakerWord *breaker);
// As QelEvalState_Init, for a caller that already holds the current thread
// state `ts` (NULL when there is none), so that it is not looked up again.
void QelEvalState_InitOn(QelEvalState *es, QelContext *ctx, const volatile QelBreakerWord *breaker,
                         PyThreadState *ts);

// Moves the chain registers out of es->ctx into the state (the context's
// fields are cleared). Nothing happens without a state or a context.
void QelEvalState_ThawFromContext(QelEvalState *es);

// Pushes a pending value onto the current block (dropped without a block),
// then moves the chain registers back into the context.
void QelEvalState_FreezeToContext(QelEvalState *es);

// Writes pc and acting_pc into the current frame (nothing without a frame).
void QelEvalState_FlushLiveRegsToFrame(QelEvalState *es);

// Replaces a frame's namespace (stolen) and code (a new reference is taken),
// keeps the frame's own-namespace capability in step with having code, and
// reloads the registers when the frame is the current one. Returns 0.
int QelEvalState_SetFrameCodeAndNamespace(QelEvalState *es, QelDynFrame *frame, QelCode *code,
                                          PyObject *ns);

// The pending value becomes `val` (stolen); the previous one is released.
void QelEvalState_StageDelivery(QelEvalState *es, PyObject *val);

// The context's parked host await iterator (borrowed, or NULL), and dropping it.
PyObject *QelEvalState_PythonAwaitIter(QelEvalState *es);
void QelEvalState_PythonAwaitClearIter(QelEvalState *es);

// The value to deliver when the context is next resumed (stolen) and its kind
// (0 none, 1 the awaited host iterator's result); Take hands the value to the
// caller (NULL when none) and clears value and kind.
void QelEvalState_PythonResumeSet(QelEvalState *es, PyObject *val, uint8_t kind);
PyObject *QelEvalState_PythonResumeTake(QelEvalState *es);

// With a host exception pending (not GeneratorExit) and an armed resume step
// on the current frame: parks the exception in the context for the step,
// makes None the pending value and returns 1. Otherwise returns 0 and leaves
// the exception pending.
int QelEvalState_ThrowIntoResume(QelEvalState *es);

// The context's evaluator token (borrowed), NULL for a NULL state.
QelEvaluatorToken *QelEvalState_Token(QelEvalState *es);

// Pops the top value of the current block and returns a sequence of its
// items for the unpack opcodes: `n` items exactly when `exact`, else at
// least `n`. A new reference, or NULL with an exception set.
PyObject *QelEvalState_PopUnpackSequence(QelEvalState *es, Py_ssize_t n, int exact,
                                         const char *opname);

// Raises RecursionError "maximum recursion depth exceeded"; returns -1.
int qel_eval_recursion_error(void);

// The context layout comes with the state: code that works on a state nearly
// always reaches into its context.
#include "eval/eval_context.h"
