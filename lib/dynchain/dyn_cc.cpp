// CC nodes: the mark a call/cc leaves; an undelimited continuation captures
// the chain below it and resumes at its resume pc.
#include "dynchain.h"

QelDynNode *qel_dyn_push_cc(QelEvalState *es, uint32_t resume_pc) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_CC, es->dyn_top, 0);
    if (!node) return nullptr;
    node->u.cc.resume_pc = resume_pc;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_cc(QelEvalState *es, QelDynNode *cc) {
    if (!cc || es->dyn_top != cc) {
        PyErr_SetString(PyExc_RuntimeError, "CC node is not at top of chain");
        return -1;
    }
    if (cc->kind != QEL_DYN_CC) {
        PyErr_Format(PyExc_RuntimeError, "POP_CC: top of chain is %s, not CC", qel_dynnode_kind_name(cc->kind));
        return -1;
    }
    qel_dyn_commit_dyn_top(es, cc->parent);
    cc->parent = nullptr;
    qel_dynnode_return_to_freelist(cc);
    return 0;
}
