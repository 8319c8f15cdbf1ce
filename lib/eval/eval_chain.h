// The run loop, the prologue and the exits of the threaded chain, with the
// dispatch helpers every opcode handler and native resume step is written
// with.
//
// Compiled code runs as threaded code: each handler does its work and enters
// the next instruction's handler by a guaranteed tail call, so the C stack
// stays flat however long the chain of instructions runs. A handler leaves
// that chain only through an exit (raise, relay of a routine's result, poll,
// yield, return, a fresh prologue pass) or by returning an op result, which
// ends the chain and goes back to whoever entered the prologue.
//
// The macros below are the only place that spells out the tail call; each is
// a `return` statement, so it is written as the last statement of a path:
//
//     QEL_DISPATCH_NEXT(es, insn);          // the instruction after insn
//     QEL_JUMP(es, insn);                   // insn->u.target
//     QEL_DISPATCH_PC(es);                  // re-fetch at es->pc of es->code
//     QEL_EXIT_RAISE(es, insn);             // raise processing (pc synced to insn)
//     QEL_EXIT_RELAY(es, result);           // result of a called routine
//     QEL_EXIT_POLL(es, insn);              // poll, then continue at es->pc
//     QEL_EXIT_RETURN(es, insn, value);     // return delivery (value owned)
//     QEL_EXIT_YIELD(es, insn, value);      // yield delivery (value owned)
//     QEL_EXIT_AWAIT(es, value);            // await event (value owned)
//     QEL_EXIT_PROLOGUE(es);                // a fresh prologue pass
//
// es->pc and es->acting_pc are stale on the fast path. Before a handler
// leaves the chain, or calls anything that reads or moves the pc, it brings
// them up to date with qel_eval_sync_pc(es, insn); the exits that take the
// instruction do it themselves.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "eval.h"
#include "eval/eval_state.h"
#include "exception.h"

// How a drive leaves a suspended context: continue, or raise the host
// exception that is set.
enum QelEvalMode : int {
    QEL_MODE_NORMAL = 0,
    QEL_MODE_EXCEPTION = 2,
};

// ---------------------------------------------------------------------------
// The drive

// Drives `ctx` until it returns, yields, awaits, raises or fails. send_val is
// sent into a suspended context; throw_typ / throw_exc are thrown into it
// (throw_typ may be NULL). All three are borrowed and NULL for a first drive.
// The result is RETURN, YIELD or AWAIT (value owned by the caller), RAISE (an
// exception is set) or FATAL (no value; an exception may be set).
QelOpResult qelvani_eval(QelContext *ctx, PyObject *send_val, PyObject *throw_typ,
                         PyObject *throw_exc);

// qelvani_eval(ctx, send_val, NULL, NULL) for a context suspended at a yield
// (a host driver stepping a generator that waits in its own context), with
// the work a resumption there has no need of left out: the registers are
// taken as the suspending drive froze them, a sent value that is already the
// yield's value is not replaced, and the first pass dispatches the frame's
// instruction. Any other context takes qelvani_eval.
QelOpResult qelvani_eval_resume_yield(QelContext *ctx, PyObject *send_val);

// qelvani_eval(ctx, NULL, NULL, NULL) with `call` as the context's entry
// call (borrowed, for this drive only), for a context that holds nothing
// (a new or recycled one): the drive's phases that have nothing to do are
// left out, the receiving native frame is the one parked in *root_spare when
// the slot holds one (the slot is emptied), and the first pass dispatches
// the called code's first instruction. `ts` is the calling thread's state
// (NULL when there is none). Any other context takes qelvani_eval.
QelOpResult qelvani_eval_entry(QelContext *ctx, const QelEntryCall *call, PyThreadState *ts,
                               QelDynFrame **root_spare);

// The handled exception of the code around a drive, as a drive starting and
// ending treats it, for code that runs as a drive of its own inside the
// current one. Hide: when the thread handles an exception, it is fetched into
// *saved and the current entry of the handled-exception stack is emptied;
// true then (*saved is empty otherwise). Restore: what the code left handled
// is dropped and the saved exception (consumed) put back; `hidden` is what
// hiding answered.
bool qel_eval_hide_handled(PyThreadState *ts, QelExcState *saved);
void qel_eval_restore_handled(PyThreadState *ts, QelExcState *saved, bool hidden);

// Applies a result that left the threaded chain (REPROLOGUE asks for another
// prologue pass; other kinds end the drive).
QelOpResult apply_qel_op_result(QelEvalState *es, QelOpResult res);

// The phases before the first prologue pass.
QelOpResult eval_phase_entry_call(QelEvalState *es);
QelOpResult eval_phase_transfer(QelEvalState *es);

// Hands the pending value (or the popped top of a native frame's stack) to
// the resume step armed on the current frame.
QelOpResult eval_step_resume_delivery(QelEvalState *es);

// The poll body: gives the global lock away when asked, runs pending calls
// and a scheduled collection, and checks signals. Errors stay pending.
void qel_eval_poll_now(void);

// After a delivery: DISPATCH when the current frame is a plain code frame
// with nothing pending (no armed step, no pending value, no goal, no error),
// else REPROLOGUE.
QelOpResult qel_eval_delivery_done(QelEvalState *es);

// After a thunk frame returned into its extent: settles the chain top and
// carries on a held-back return, or decides as qel_eval_delivery_done.
QelOpResult qel_eval_post_opcode_control_returned_after_hook(QelEvalState *es);

// ---------------------------------------------------------------------------
// The threaded entry points (all QelThreadFn). They are extern "C" so a
// debugger or profiler shows them by name.

extern "C" {
// The prologue: a fresh pass of the run loop's decisions; insn and val are
// ignored.
QelOpResult qel_eval_prologue(QelEvalState *es, void *insn, PyObject *val);
// Raise processing for the pending exception.
QelOpResult qel_eval_raise(QelEvalState *es, void *insn, PyObject *val);
// The result of a called routine: its kind travels in insn, its value in val.
QelOpResult qel_eval_relay(QelEvalState *es, void *insn, PyObject *val);
// Poll, then continue at es->pc (or a prologue pass when an error is pending).
QelOpResult qel_eval_poll(QelEvalState *es, void *insn, PyObject *val);
// The await event as an exit (val owned).
QelOpResult qel_eval_await(QelEvalState *es, void *insn, PyObject *val);
// The control-returned hook as an exit.
QelOpResult qel_eval_control_returned(QelEvalState *es, void *insn, PyObject *val);
// Re-fetch dispatch at es->pc of es->code; with no code or a pc past the end
// it falls back on a prologue pass.
QelOpResult qel_eval_dispatch_pc(QelEvalState *es, void *insn, PyObject *val);
// Return and yield delivery (val owned); defined with the deliveries.
QelOpResult qel_return_deliver(QelEvalState *es, void *insn, PyObject *val);
QelOpResult qel_yield_deliver(QelEvalState *es, void *insn, PyObject *val);
}

// ---------------------------------------------------------------------------
// Dispatch helpers

// Brings es->pc and es->acting_pc up to date for the instruction `insn`.
static inline void qel_eval_sync_pc(QelEvalState *es, const void *insn) {
    const QelOp *op = static_cast<const QelOp *>(insn);
    es->acting_pc = op->pc;
    es->pc = static_cast<uint32_t>(op->pc) + 1u;
}

// The instruction after `insn`, and the jump target of `insn`.
static inline QelOp *qel_op_next(void *insn) { return static_cast<QelOp *>(insn) + 1; }
static inline QelOp *qel_op_target(void *insn) { return static_cast<QelOp *>(insn)->u.target; }

// The instruction at es->pc, when there is code and the pc lies inside it.
static inline QelOp *qel_eval_op_at_pc(const QelEvalState *es) {
    const QelCode *code = es->code;
    if (code && es->pc < code->code_len) return &code->code[es->pc];
    return nullptr;
}

// Syncs the pc to `insn` and hands back `fn`, so that an exit macro can do
// both inside the one return statement of a tail call.
static inline QelThreadFn qel_eval_after_sync(QelEvalState *es, const void *insn, QelThreadFn fn) {
    qel_eval_sync_pc(es, insn);
    return fn;
}

// Carries a result kind in the `insn` argument of the relay, and back.
static inline void *qel_eval_kind_arg(QelOpResultKind kind) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(kind));
}
static inline QelOpResultKind qel_eval_kind_of(const void *insn) {
    return static_cast<QelOpResultKind>(reinterpret_cast<uintptr_t>(insn));
}

#define QEL_TAIL_RETURN [[clang::musttail]] return

// Continue with the instruction after `insn`.
#define QEL_DISPATCH_NEXT(es, insn) \
    QEL_TAIL_RETURN qel_op_next(insn)->fn((es), qel_op_next(insn), nullptr)

// Continue with the jump target of `insn` (jumps never poll).
#define QEL_JUMP(es, insn) QEL_TAIL_RETURN qel_op_target(insn)->fn((es), qel_op_target(insn), nullptr)

// Continue with a given instruction.
#define QEL_DISPATCH_OP(es, op) QEL_TAIL_RETURN (op)->fn((es), (op), nullptr)

// Re-fetch dispatch: continue at es->pc of es->code (both read again, since a
// routine may have moved the pc or switched frames).
#define QEL_DISPATCH_PC(es) QEL_TAIL_RETURN qel_eval_dispatch_pc((es), nullptr, nullptr)

// Raise processing, with the pc synced to `insn` first.
#define QEL_EXIT_RAISE(es, insn) \
    QEL_TAIL_RETURN qel_eval_after_sync((es), (insn), qel_eval_raise)((es), nullptr, nullptr)

// Raise processing when es->pc is already where it must be.
#define QEL_EXIT_RAISE_SYNCED(es) QEL_TAIL_RETURN qel_eval_raise((es), nullptr, nullptr)

// The result of a called routine (NORMAL re-fetches at es->pc). `res` must be
// a plain variable: it is read twice.
#define QEL_EXIT_RELAY(es, res) \
    QEL_TAIL_RETURN qel_eval_relay((es), qel_eval_kind_arg((res).kind), (res).val)

// Poll, then continue at es->pc; the pc is synced to `insn` first, so the
// instruction after it runs next.
#define QEL_EXIT_POLL(es, insn) \
    QEL_TAIL_RETURN qel_eval_after_sync((es), (insn), qel_eval_poll)((es), nullptr, nullptr)

// Return and yield delivery of an owned value, the pc synced to `insn`.
#define QEL_EXIT_RETURN(es, insn, value) \
    QEL_TAIL_RETURN qel_eval_after_sync((es), (insn), qel_return_deliver)((es), (insn), (value))
#define QEL_EXIT_YIELD(es, insn, value) \
    QEL_TAIL_RETURN qel_eval_after_sync((es), (insn), qel_yield_deliver)((es), (insn), (value))

// The await event for an owned value (the pc must already be synced).
#define QEL_EXIT_AWAIT(es, value) QEL_TAIL_RETURN qel_eval_await((es), nullptr, (value))

// A fresh prologue pass.
#define QEL_EXIT_PROLOGUE(es) QEL_TAIL_RETURN qel_eval_prologue((es), nullptr, nullptr)
