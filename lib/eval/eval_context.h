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
#include "eval/eval_state.h"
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

extern PyTypeObject QelContextType;         // "qelvani.lib.Context"
extern PyTypeObject QelEvaluatorTokenType;  // "qelvani.lib.EvaluatorToken"

// The continuation exception classes (the unit keeps a reference from
// start-up to clear, as does the module dictionary): a dead continuation called from host code, a continuation
// invocation carried through host frames (attributes `target`,
// `continuation`, `args`), and an error class published for the front end.
extern PyObject *QelvaniContinuationDead;
extern PyObject *QelvaniContinuationApply;
extern PyObject *QelvaniContinuationError;

static inline int QelContext_Check(PyObject *o) { return Py_IS_TYPE(o, &QelContextType); }

// The parameter snapshot a new computation starts from: the current
// context's domain and a copy of its non-empty parameter cells, or without a
// context the innermost entered Domain (a fresh one when there is none) and
// no cells. Both outputs are new references or NULL. 0, or -1 with an
// exception set.
int QelContext_Snapshot(PyObject **domain, PyObject **param_refs);
// The same for a caller that holds the calling thread's state `ts` (NULL
// when there is none).
int QelContext_SnapshotOn(PyThreadState *ts, PyObject **domain, PyObject **param_refs);

// A new context whose chain is `top` (a frame node or NULL, owned by the
// context from here on); domain and param_refs are stolen, also on failure.
QelContext *QelContext_NewFromSnapshot(QelDynFrame *top, PyObject *domain, PyObject *param_refs);

// QelContext_NewFromSnapshot with a snapshot taken now.
QelContext *QelContext_New(QelDynFrame *top);

// Replaces the context's domain and parameter cells by a fresh snapshot.
// 0, or -1 with an exception set (nothing changed).
int QelContext_TakeSnapshot(QelContext *ctx);
int QelContext_TakeSnapshotOn(QelContext *ctx, PyThreadState *ts);

// The context's token, created when absent (live depth 1 while the context
// runs, else 0). Borrowed; NULL with an exception when it cannot be made.
QelEvaluatorToken *QelContext_EnsureToken(QelContext *ctx);

// Resets a finished context for reuse, keeping its domain and parameter
// cells. -1 without an exception, and nothing changed, while a transfer goal
// is pending; else 0.
int QelContext_Recycle(QelContext *ctx);
