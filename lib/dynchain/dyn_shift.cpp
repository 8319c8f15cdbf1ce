// SHIFT nodes: the extent a shift handler runs in, naming the prompt it runs
// under by node id.
#include "dynchain.h"

int qel_dyn_push_shift(QelEvalState *es, uint32_t prompt_node_id) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_SHIFT, es->dyn_top, 0);
    if (!node) return -1;
    qel_dynnode_use_inline_segment(node);
    node->u.shift.prompt_node_id = prompt_node_id;
    return qel_dyn_push(es, node);
}
