// POP n: drops the top n values. One value whose release cannot deallocate it
// is taken straight off the top segment without a call; the stack unit
// handles every other case, in a cold continuation.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// Drops the values through the stack unit; the release may run host code.
[[gnu::cold]] static QelOpResult pop_slow(QelEvalState *es, void *insn, PyObject *) {
    unsigned n = static_cast<QelOp *>(insn)->arg;
    int rc = n == 1 ? QelStack_Drop1(es->block) : QelStack_Drop(es->block, n);
    if (rc < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_POP(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    if (op->arg == 1 && seg && seg->len > 0) {
        PyObject *top = seg->objs[seg->len - 1];
        if (_Py_IsImmortal(top) || Py_REFCNT(top) > 1) {
            Py_SET_REFCNT(top, Py_REFCNT(top) - 1);
            seg->len--;
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN pop_slow(es, insn, val);
}
