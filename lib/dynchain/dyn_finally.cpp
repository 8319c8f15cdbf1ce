// FINALLY nodes: the extent of a body whose finally handler runs on every way
// out, with the exception or control transfer the handler interrupted.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dynfinally_new(QelDynNode *parent, uint32_t handler_pc) {
    QelDynNode *node =
        qel_dynnode_alloc(QEL_DYN_FINALLY, parent, QEL_DYNCAP_FORCE_POP | QEL_DYNCAP_RAISE_HANDLER);
    if (!node) return nullptr;
    qel_dynnode_use_inline_segment(node);
    node->u.finally_.handler_pc = handler_pc;
    node->u.finally_.enabled = 1;
    return node;
}

QelDynNode *qel_dyn_push_finally(QelEvalState *es, uint32_t handler_pc) {
    QelDynNode *node = qel_dynfinally_new(es->dyn_top, handler_pc);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_finally(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_FINALLY) < 0) return -1;
    if (node->u.finally_.exc_saved) {
        node->u.finally_.exc_saved = 0;
        QelExc_Install(&node->u.finally_.saved);
    }
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynfinally_free(node);
    return 0;
}

void qel_dynfinally_free(QelDynNode *node) {
    QelExc_Clear(&node->u.finally_.saved);
    QelExc_Clear(&node->u.finally_.handling);
    qel_dynnode_return_to_freelist(node);
}
