// LOOP nodes: the extent of a loop with its break and continue pcs and the
// value carried by the last continue.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dynloop_new(QelDynNode *parent, uint32_t break_pc, uint32_t continue_pc) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_LOOP, parent, 0);
    if (!node) return nullptr;
    qel_dynnode_use_inline_segment(node);
    node->u.loop.break_pc = break_pc;
    node->u.loop.continue_pc = continue_pc;
    node->u.loop.enabled = 1;
    return node;
}

QelDynNode *qel_dyn_push_loop(QelEvalState *es, uint32_t break_pc, uint32_t continue_pc) {
    QelDynNode *node = qel_dynloop_new(es->dyn_top, break_pc, continue_pc);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_loop(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_LOOP) < 0) return -1;
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynloop_free(node);
    return 0;
}

void qel_dynloop_free(QelDynNode *node) {
    Py_CLEAR(node->u.loop.result);
    qel_dynnode_return_to_freelist(node);
}
