// PUSH_PROMPT id: opens a reset body under a PROMPT node carrying the id and
// the pc of the extent's POP_PROMPT.
#include <cstring>

#include "cont_ops.h"

// Makes `node` (any field unset) the chain top as a PROMPT node of
// `prompt_id` and `pop_pc`, with an empty inline segment and the current
// namespace, setting the registers as the generic push sets them.
static inline void prompt_link(QelEvalState *es, QelDynNode *node, uint32_t prompt_id, uint32_t pop_pc) {
    qel_dyn_link_head(es, node, QEL_DYN_PROMPT, QEL_DYNCAP_BARRIER | QEL_DYNCAP_FORCE_POP);
    memset(&node->u.prompt, 0, sizeof(node->u.prompt));
    node->u.prompt.prompt_id = prompt_id;
    node->u.prompt.pop_pc = pop_pc;
    qel_dyn_link_tail(es, node);
}

extern "C" QelOpResult op_PUSH_PROMPT(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    uint32_t id;
    if (!qel_cont_prompt_id(op->u.obj, "PUSH_PROMPT", &id)) QEL_EXIT_RAISE(es, insn);
    uint32_t pop_pc = qel_extent_pop_pc(es, op, QEL_EXT_PROMPT, "PUSH_PROMPT");
    if (pop_pc == QEL_DYN_NO_PC) QEL_EXIT_RAISE(es, insn);
    if (QelDynNode *node = qel_dynnode_take_cached()) [[likely]] {
        prompt_link(es, node, id, pop_pc);
    } else if (!qel_dyn_push_prompt(es, id, pop_pc)) {
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
