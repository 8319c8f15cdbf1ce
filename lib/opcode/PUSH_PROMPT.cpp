// PUSH_PROMPT id: opens a reset body under a PROMPT node carrying the id and
// the pc of the extent's POP_PROMPT.
#include "cont_ops.h"

extern "C" QelOpResult op_PUSH_PROMPT(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    uint32_t id;
    if (!qel_cont_prompt_id(op->u.obj, "PUSH_PROMPT", &id)) QEL_EXIT_RAISE(es, insn);
    uint32_t pop_pc = qel_extent_pop_pc(es, op, QEL_EXT_PROMPT, "PUSH_PROMPT");
    if (pop_pc == QEL_DYN_NO_PC) QEL_EXIT_RAISE(es, insn);
    if (!qel_dyn_push_prompt(es, id, pop_pc)) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
