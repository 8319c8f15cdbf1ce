// POP_WITH: closes a with-block. The body's value (when it left one) is held
// on the node while the exit callable runs with no exception, and is the
// block's value afterwards.
#include "with_ops.h"

extern "C" QelOpResult op_POP_WITH(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynFrame *before = nullptr;
    QelOpResult r = qel_with_pop(es, &before);
    switch (r.kind) {
    case QEL_RES_NORMAL: QEL_DISPATCH_NEXT(es, insn);
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_REPROLOGUE:
        // The exit callable runs as an evaluator frame.
        if (qel_with_refetch_ok(es, before)) QEL_DISPATCH_PC(es);
        return r;
    case QEL_RES_AWAIT:
        // The exit awaits: the drive suspends on this instruction, and the
        // settle step moves on past it once the exit completed.
        es->pc = es->acting_pc;
        return r;
    default:
        Py_XDECREF(r.val);
        QEL_DISPATCH_NEXT(es, insn);
    }
}
