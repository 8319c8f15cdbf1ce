// AWAIT n: n = 0 is a bare suspension point that awaits None; n = 1 awaits the
// popped value: a fresh coroutine or a defer's coroutine runs inline as a
// frame, futures and other awaitables suspend the drive until they finish.
#include "handlers.h"

#include "../eval/eval_await.h"
#include "../eval/eval_call.h"
#include "../eval/eval_chain.h"
#include "../stack.h"

[[gnu::cold]] static void await_count_error(unsigned n) {
    PyErr_Format(PyExc_RuntimeError, "AWAIT: arg must be 0 or 1 (stack count), got %u", n);
}

// True when settling `v` under an await gives `v` itself: its type cannot be
// awaited and it is not a host generator (which may be an iterable coroutine).
static inline bool await_is_plain(PyObject *v) {
    PyAsyncMethods *am = Py_TYPE(v)->tp_as_async;
    return !(am && am->am_await) && !PyGen_CheckExact(v);
}

extern "C" QelOpResult op_AWAIT(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    // The value of a compiled call that ran inline is already plain: it stays
    // where it is on the stack.
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (op->arg == 1 && seg && seg->len && await_is_plain(seg->objs[seg->len - 1])) [[likely]]
        QEL_DISPATCH_NEXT(es, insn);
    qel_eval_sync_pc(es, op);
    if (op->arg == 0) {
        QelOpResult res = eval_event_await(es, Py_NewRef(Py_None));
        if (res.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
        return res;
    }
    if (op->arg != 1) {
        await_count_error(op->arg);
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *awaitable = qel_stack_pop_ref_fast(es->block);
    if (!awaitable) QEL_EXIT_RAISE(es, insn);
    PyObject *out = nullptr;
    QelOpResult res = qel_settle_value(es, awaitable, 1, &out);
    if (res.kind != QEL_RES_NORMAL) QEL_EXIT_RELAY(es, res);
    if (qel_stack_push_steal_fast(es->block, out) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_PC(es);
}
