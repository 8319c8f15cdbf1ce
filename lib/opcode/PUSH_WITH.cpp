// PUSH_WITH name: opens a with-block over the popped context manager. Its
// enter callable runs now and its value is bound to the name (None: dropped);
// the exit callable runs when the block is left, however it is left.
#include "with_ops.h"

extern "C" QelOpResult op_PUSH_WITH(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelDynFrame *before = nullptr;
    QelOpResult r = qel_with_push(es, op, QEL_EXT_WITH, "PUSH_WITH", 1, &before);
    switch (r.kind) {
    case QEL_RES_NORMAL: QEL_DISPATCH_NEXT(es, insn);
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_REPROLOGUE:
        // The enter callable runs as an evaluator frame: its first
        // instruction runs at once.
        if (qel_with_refetch_ok(es, before)) QEL_DISPATCH_PC(es);
        return r;
    default: return r;
    }
}
