// POP_DYN_WITH: closes a dynamic with-block exactly as POP_WITH closes a
// with-block.
#include "with_ops.h"

extern "C" QelOpResult op_POP_DYN_WITH(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynFrame *before = nullptr;
    QelOpResult r = qel_with_pop(es, &before);
    switch (r.kind) {
    case QEL_RES_NORMAL: QEL_DISPATCH_NEXT(es, insn);
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_REPROLOGUE:
        if (qel_with_refetch_ok(es, before)) QEL_DISPATCH_PC(es);
        return r;
    case QEL_RES_AWAIT:
        es->pc = es->acting_pc;
        return r;
    default:
        Py_XDECREF(r.val);
        QEL_DISPATCH_NEXT(es, insn);
    }
}
