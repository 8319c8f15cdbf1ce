// CONST: pushes the pooled constant.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// The push when the top segment is missing or full: the stack unit spills or
// grows it. Entered by a tail call so that the fast path makes no call and
// keeps its registers.
[[gnu::cold]] static QelOpResult const_push_slow(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (QelStack_PushRef(es->block, op->u.obj) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    if (!seg || seg->len >= seg->max) QEL_TAIL_RETURN const_push_slow(es, insn, val);
    seg->objs[seg->len++] = Py_NewRef(op->u.obj);
    QEL_DISPATCH_NEXT(es, insn);
}
