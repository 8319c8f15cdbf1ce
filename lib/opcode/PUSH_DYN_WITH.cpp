// PUSH_DYN_WITH name: opens a dynamic with-block, as PUSH_WITH does, whose
// node is reusable: a continuation that lands above it runs its enter step
// again.
#include "with_ops.h"

extern "C" QelOpResult op_PUSH_DYN_WITH(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelDynFrame *before = nullptr;
    QelOpResult r = qel_with_push(es, op, QEL_EXT_DYN_WITH, "PUSH_DYN_WITH", 0, &before);
    switch (r.kind) {
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_REPROLOGUE:
        if (qel_with_refetch_ok(es, before)) QEL_DISPATCH_PC(es);
        return r;
    case QEL_RES_AWAIT: return r;
    default:
        Py_XDECREF(r.val);
        QEL_DISPATCH_PC(es);
    }
}
