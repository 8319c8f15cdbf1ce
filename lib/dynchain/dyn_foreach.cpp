// FOREACH nodes: a loop over an iterator, with the iteration request that
// receives items from an installed generator span.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"
#include "eval/eval_state.h"
#include "iter.h"
#include "stack.h"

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
    // A generator span left spliced on the node is parked before the node goes.
    QelPyAsyncGen_Unlinger(node->u.foreach.req.iter, node);
    node->u.foreach.req.islots = nullptr;
    Py_CLEAR(node->u.foreach.req.iter);
    qel_dynnode_return_to_freelist(node);
}

// The request goes idle and the node stops being a receiver.
static inline void foreach_request_idle(QelDynNode *node) {
    node->u.foreach.req.mode = QEL_IREQ_MODE_IDLE;
    node->caps &= ~(uint32_t)QEL_DYNCAP_ITER_RECEIVER;
}

// An item from an installed generator span: the frame's armed store step
// takes it as the pending value; otherwise it goes onto the current block,
// where the for-each step that asked expects it.
int qel_dyn_foreach_deliver_yield_qel_agen(QelEvalState *es, QelDynNode *node, PyObject *value) {
    QelDynFrame *f = es->frame;
    if (f && f->u.frame.resume_kind) {
        QelEvalState_StageDelivery(es, value);
    } else {
        if (!es->block) {
            Py_XDECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "for-each: no value stack to receive the item");
            return -1;
        }
        if (qel_stack_push_steal_fast(es->block, value) < 0) return -1;
    }
    qel_dyn_iter_request_finish(node, 0);
    foreach_request_idle(node);
    return 0;
}

// The iteration ended: the loop goes on at its exhaustion target.
int qel_dyn_foreach_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value) {
    qel_dyn_iter_request_finish(node, 1);
    qel_dyn_foreach_clear_store_resume(es);
    node->u.foreach.exhausted = 1;
    es->pc = node->u.foreach.iter_next_else_pc;
    foreach_request_idle(node);
    Py_XDECREF(value);
    return 0;
}
