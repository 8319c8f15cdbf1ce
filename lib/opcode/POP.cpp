// POP n: drops the top n values. One value is taken straight off the top
// segment; the stack unit handles other counts and short segments.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

[[gnu::cold]] static int pop_slow(QelEvalState *es, unsigned n) {
    return n == 1 ? QelStack_Drop1(es->block) : QelStack_Drop(es->block, n);
}

extern "C" QelOpResult op_POP(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    if (op->arg == 1 && seg && seg->len > 0) {
        // The slot is emptied before the release, which may run host code.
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
