// Contexts and evaluation states: the layouts that the per-thread state, the
// drivers and the run loop share.
//
// A context (`Context` in Python) owns a suspended or not yet started
// computation: its frozen dynamic chain with the value-stack segments, its
// pending transfer goals and its saved handled exception, and the domain and
// parameter cells its parameter look-ups see. A drive of the evaluator moves
// the chain into an evaluation state, the registers kept on the native stack
// while code runs, and moves it back when the drive ends.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "exception.h"

// A frame node of the dynamic chain (declared with the chain).
struct QelDynFrame;

// Why the last drive of a context left the evaluator.
enum QelSuspensionEvent : uint8_t {
    QEL_SUSP_NONE = 0,
    QEL_SUSP_AWAIT = 1,
    QEL_SUSP_YIELD = 2,
};

// Context state bits.
enum QelContextFlags : uint32_t {
    QEL_CTX_RUNNING = 1,  // a drive is running it
    QEL_CTX_FROZEN = 2,   // not set by this module
    QEL_CTX_DEAD = 4,     // its root frame finished or failed
};

// The identity of a context's evaluator for continuations: a process-unique
// cookie and the number of drives and domain scopes in which the context is
// currently active (never below 0).
struct QelEvaluatorToken {
    PyObject_HEAD
    uint64_t cookie;
    int live_depth;
};

static inline void QelEvaluatorToken_IncrementLiveDepth(QelEvaluatorToken *token) {
    if (token) token->live_depth++;
}

static inline void QelEvaluatorToken_DecrementLiveDepth(QelEvaluatorToken *token) {
    if (token && token->live_depth > 0) token->live_depth--;
}

// A request to start a drive by calling a callable; filled by a driver on its
// own stack for one drive. Everything is borrowed.
struct QelEntryCall {
    PyObject *callable;
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *kwnames;
    const QelResumeKind *resume;
    uint32_t frame_flags;
};

// A suspended or running evaluation. While a drive runs it, the chain fields
// (dyn_top, frame_top, block, namespace_, goal) are NULL and the evaluation
// state holds them. `namespace_` is the namespace field (the name itself is
// reserved in C++).
struct QelContext {
    PyObject_HEAD
    QelDynNode *dyn_top;           // frozen chain top (owned chain)
    QelDynFrame *frame_top;        // frozen current frame
    QelSegment **block;            // frozen current stack block slot
    PyObject *namespace_;          // frozen current namespace (borrowed from the chain)
    QelEvaluatorToken *token;      // owned, created on demand
    PyObject *domain;              // owned Domain or NULL: root cells of parameter look-ups
    PyObject *param_refs;          // owned dict or NULL: parameter name to cell
    QelXferGoal *goal;             // owned list of frozen pending transfer goals
    PyObject *py_resume_inject;    // owned: a value to deliver on the next resumption
    uint8_t py_resume_kind;        // 0 none, 1 the result of the awaited host iterator
    PyObject *py_await_iter;       // owned: the parked host await iterator
    const QelEntryCall *entry_call;  // borrowed: a call to start at the next drive
    int inject_mode;               // 1 when a thrown exception is parked for the native step
    PyObject *inject_type;         // owned: the parked exception's type
    PyObject *inject_value;        // owned: the parked exception
    QelExcState exc_info;          // the handled exception between drives
    uint8_t suspension_event;      // QelSuspensionEvent
    uint32_t flags;                // QelContextFlags
};

// The registers of one drive of the evaluator, on the native stack of the
// drive. `namespace_` is the namespace register.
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
};
