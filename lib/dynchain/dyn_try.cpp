// TRY nodes: the extent of a try body with its handler pc and the handled
// exception to give back when the node goes.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dyntry_new(QelDynNode *parent, uint32_t handler_pc) {
    QelDynNode *node =
        qel_dynnode_alloc(QEL_DYN_TRY, parent, QEL_DYNCAP_FORCE_POP | QEL_DYNCAP_RAISE_HANDLER);
    if (!node) return nullptr;
    qel_dynnode_use_inline_segment(node);
    node->u.try_.handler_pc = handler_pc;
    node->u.try_.enabled = 1;
    return node;
}

QelDynNode *qel_dyn_push_try(QelEvalState *es, uint32_t handler_pc) {
    QelDynNode *node = qel_dyntry_new(es->dyn_top, handler_pc);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_try(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top_kind(es, node, QEL_DYN_TRY) < 0) return -1;
    if (node->u.try_.exc_saved) {
        node->u.try_.exc_saved = 0;
        QelExc_Install(&node->u.try_.saved);
    }
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dyntry_free(node);
    return 0;
}

void qel_dyntry_free(QelDynNode *node) {
    QelExc_Clear(&node->u.try_.saved);
    qel_dynnode_return_to_freelist(node);
}
