// CC nodes: the mark a call/cc leaves; an undelimited continuation captures
// the chain below it and resumes at its resume pc.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dyn_push_cc(QelEvalState *es, uint32_t resume_pc) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_CC, es->dyn_top, 0);
    if (!node) return nullptr;
    node->u.cc.resume_pc = resume_pc;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_cc(QelEvalState *es, QelDynNode *cc) {
    if (qel_dyn_check_top_kind(es, cc, QEL_DYN_CC) < 0) return -1;
    qel_dyn_commit_dyn_top(es, cc->parent);
    cc->parent = nullptr;
    qel_dynnode_return_to_freelist(cc);
    return 0;
}
