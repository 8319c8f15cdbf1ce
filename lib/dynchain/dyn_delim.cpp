// DELIM nodes: delimited-return markers (mode 2) and in-place invocation
// markers (mode 3), which hold the set-aside slice, possibly the frame that
// receives the result, and the resume step taken off the resuming frame.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

// Links the node to parent without making it the chain top; qel_dyn_push_delim does that. On
// nullptr nothing was stored, so chain and frame stay with the caller.
QelDynNode *qel_dyndelim_new(QelDynNode *parent, uint8_t mode, QelDynNode *chain, uint32_t pc,
                             QelDynFrame *frame, QelDynNode *node) {
    // Only in-place mode gets the raise-handler capability; other modes pass no capabilities.
    QelDynNode *d = qel_dynnode_alloc(QEL_DYN_DELIM, parent, mode == QEL_DELIM_INPLACE ? QEL_DYNCAP_RAISE_HANDLER : 0);
    if (!d) return nullptr;
    d->u.delim.mode = mode;
    d->u.delim.chain = chain;
    d->u.delim.pc = pc;
    d->u.delim.frame = frame;
    d->u.delim.node = node;
    return d;
}

QelDynNode *qel_dyn_push_delim(QelEvalState *es, uint8_t mode, QelDynNode *chain, uint32_t pc,
                               QelDynFrame *frame, QelDynNode *node) {
    QelDynNode *d = qel_dyndelim_new(es->dyn_top, mode, chain, pc, frame, node);
    if (!d) return nullptr;
    qel_dyn_push(es, d);
    return d;
}

// A failed top check returns -1 before anything is freed; success also frees the slice still held
// in u.delim.chain.
int qel_dyn_pop_delim(QelEvalState *es, QelDynNode *delim) {
    if (qel_dyn_check_top(es, delim, QEL_DYN_DELIM) < 0) return -1;
    qel_dyn_commit_dyn_top(es, delim->parent);
    delim->parent = nullptr;
    qel_dyndelim_free(delim);
    return 0;
}

// Each owned field is emptied before its target is released, so code run by the release cannot
// reach it again through this node.
void qel_dyndelim_free(QelDynNode *node) {
    QelDynNode *chain = node->u.delim.chain;
    node->u.delim.chain = nullptr;
    qel_dynchain_free(chain, nullptr);
    // Without this flag, which qel_dyndelim_new does not set itself, the frame is left alone.
    if (node->flags & QEL_DYNF_HOLDS_RETURN_FRAME) {
        QelDynFrame *frame = node->u.delim.frame;
        node->u.delim.frame = nullptr;
        node->flags &= ~(uint32_t)QEL_DYNF_HOLDS_RETURN_FRAME;
        qel_dynframe_free(frame);
    }
    const QelResumeKind *kind = node->u.delim.saved_resume_kind;
    void *state = node->u.delim.saved_resume_state;
    node->u.delim.saved_resume_kind = nullptr;
    node->u.delim.saved_resume_state = nullptr;
    if (kind && kind->clear && state) kind->clear(state);
    // Comes last because a node on the freelist may be reused.
    qel_dynnode_return_to_freelist(node);
}
