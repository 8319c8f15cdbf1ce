// FOREACH nodes: a loop over an iterator, with the iteration request that
// receives items from an installed generator span.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dynforeach_new(QelDynNode *parent, uint32_t break_pc, uint32_t continue_pc) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_FOREACH, parent, 0);
    if (!node) return nullptr;
    qel_dynnode_use_inline_segment(node);
    node->u.foreach.break_pc = break_pc;
    node->u.foreach.continue_pc = continue_pc;
    node->u.foreach.enabled = 1;
    return node;
}

QelDynNode *qel_dyn_push_foreach(QelEvalState *es, uint32_t break_pc, uint32_t continue_pc) {
    QelDynNode *node = qel_dynforeach_new(es->dyn_top, break_pc, continue_pc);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

// Disarms the current frame's for-each-store step without its clear (the
// step has no state of its own to release).
void qel_dyn_foreach_clear_store_resume(QelEvalState *es) {
    QelDynFrame *frame = es->frame;
    const QelResumeKind *store = &qel_foreach_store_resume_kind;
    if (!frame || !store || frame->u.frame.resume_kind != store) return;
    frame->u.frame.resume_kind = nullptr;
    frame->u.frame.resume_state = nullptr;
}

void qel_dyn_foreach_unwind(QelEvalState *es, QelDynNode *node) { qel_dyn_foreach_clear_store_resume(es); }

int qel_dyn_pop_foreach(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_FOREACH) < 0) return -1;
    qel_dyn_foreach_clear_store_resume(es);
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynforeach_free(node);
    return 0;
}

void qel_dynforeach_free(QelDynNode *node) {
    Py_CLEAR(node->u.foreach.result);
    node->u.foreach.req.islots = nullptr;
    Py_CLEAR(node->u.foreach.req.iter);
    qel_dynnode_return_to_freelist(node);
}
