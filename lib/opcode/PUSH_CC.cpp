// PUSH_CC: opens a call/cc body under a CC node; a continuation captured
// inside resumes after the extent's POP_CC.
#include "cont_ops.h"

extern "C" QelOpResult op_PUSH_CC(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    uint32_t pop_pc = qel_extent_pop_pc(es, op, QEL_EXT_CC, "PUSH_CC");
    if (pop_pc == QEL_DYN_NO_PC) QEL_EXIT_RAISE(es, insn);
    if (!qel_dyn_push_cc(es, pop_pc + 1)) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
