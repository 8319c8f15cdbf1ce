// POP n: drops the top n values. One value is taken straight off the top
// segment; the stack unit handles other counts and short segments.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"
#include "release.h"

[[gnu::cold]] static int pop_slow(QelEvalState *es, unsigned n) {
    return n == 1 ? QelStack_Drop1(es->block) : QelStack_Drop(es->block, n);
}

// Everything but one value that another holder keeps alive: the release that
// may deallocate (the slot is emptied first, as the release may run host
// code), other counts, a short top segment. Entered by a tail call so that
// the fast path saves no registers.
[[gnu::cold, gnu::noinline]] static QelOpResult pop_general(QelEvalState *es, void *insn,
                                                            PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    if (op->arg == 1 && seg && seg->len > 0) {
        PyObject *top = seg->objs[--seg->len];
        Py_DECREF(top);
        QEL_DISPATCH_NEXT(es, insn);
    }
    if (pop_slow(es, op->arg) < 0) {
        qel_eval_sync_pc(es, op);
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_POP(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    if (op->arg != 1 || !seg || !seg->len) [[unlikely]]
        QEL_TAIL_RETURN pop_general(es, insn, val);
    if (!qel_release_unless_last(seg->objs[seg->len - 1])) QEL_TAIL_RETURN pop_general(es, insn, val);
    seg->len--;
    QEL_DISPATCH_NEXT(es, insn);
}
