// RETURN n: returns None (n = 0), the top value (n = 1) or the tuple of the
// top n values through the return delivery. The top value of a frame that
// its function's frame cache takes, returning to its caller, takes the
// direct path.
#include "control_ops.h"
#include "opcode/return_ops.h"

#include "stack.h"

QelOpResult qel_return::finish_cold(QelEvalState *es, void *insn, PyObject *val) {
    // The registers are the caller's already: host code run by a release
    // finds the frame off the chain. Freeing the frame offers it to its
    // function's cache, which empties the locals still set.
    qel_dynframe_free(static_cast<QelDynFrame *>(insn));
    if (qel_stack_push_steal_fast(es->block, val) < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (es->dyn_top != es->frame) {
        // A return into an extent node settles as the delivery does.
        QelOpResult r = qel_eval_delivery_done(es);
        if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
        if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
        return r;
    }
    QEL_DISPATCH_PC(es);
}

QelOpResult qel_return::finish_cold_special(QelEvalState *es, void *insn, PyObject *val) {
    qel_dynframe_free(static_cast<QelDynFrame *>(insn));
    QEL_TAIL_RETURN qel_special_return(es, nullptr, val);
}

// The return of every shape the direct path does not serve: the count's
// value through the return delivery. Out of line, so that the direct path
// makes no call and saves no registers for one.
[[gnu::noinline]] static QelOpResult return_delivered(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *value = qel_count_value(es, op->arg);
    if (!value) {
        qel_count_underrun("RETURN: stack underrun");
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_EXIT_RETURN(es, insn, value);
}

QelOpResult qel_return::exit_return(QelEvalState *es, void *insn, PyObject *v) {
    QEL_EXIT_RETURN(es, insn, v);
}

extern "C" QelOpResult op_RETURN(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (op->arg == 1 && seg && seg->len == 1) {
        QEL_RETURN_DIRECT(es, seg->objs[0], 1);
        QEL_RETURN_SPECIAL(es, insn, seg->objs[0], 1, return_delivered);
    }
    QEL_TAIL_RETURN return_delivered(es, insn, val);
}
