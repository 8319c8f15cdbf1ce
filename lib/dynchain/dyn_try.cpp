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

// A try region is pushed once per pass of a loop body, so the push is done
// here in full for the one kind: every field the chain reads is written once
// (no clearing of the whole payload union), and the registers are set the
// way the generic push sets them for a node with an inline segment and the
// current namespace.
QelDynNode *qel_dyn_push_try(QelEvalState *es, uint32_t handler_pc) {
    QelDynNode *node = qel_dynnode_take_raw();
    if (!node) return nullptr;
    node->parent = es->dyn_top;
    node->kind = QEL_DYN_TRY;
    node->flags = 0;
    node->caps = QEL_DYNCAP_FORCE_POP | QEL_DYNCAP_RAISE_HANDLER;
    node->node_id = 0;
    node->u.try_.handler_pc = handler_pc;
    node->u.try_.enabled = 1;
    node->u.try_.exc_saved = 0;
    node->u.try_.exc_frozen = 0;
    QelExc_Init(&node->u.try_.saved);
    QelSegment *seg = qel_inline_segment_init(&node->iseg);
    seg->back = es->block;
    node->stack = seg;
    node->ns = Py_XNewRef(es->namespace_);
    es->dyn_top = node;
    es->block = &node->stack;
    return node;
}

int qel_dyn_pop_try(QelEvalState *es, QelDynNode *node) {
    if (!node || node != es->dyn_top || node->kind != QEL_DYN_TRY) {
        if (qel_dyn_check_top_kind(es, node, QEL_DYN_TRY) < 0) return -1;
    }
    if (node->u.try_.exc_saved) {
        node->u.try_.exc_saved = 0;
        QelExc_Install(&node->u.try_.saved);
    }
    // The common case: the node's own segment is the current block and is
    // empty again, it holds no saved exception, and the namespace below is
    // the node's. The registers go back to what the node's links designate
    // and the node is recycled directly; anything else takes the general
    // commit and free.
    QelDynNode *parent = node->parent;
    QelSegment *seg = node->stack;
    QelSegment **below = seg ? seg->back : nullptr;
    if (parent && below && seg == qel_inline_segment(&node->iseg) && seg->len == 0 &&
        es->block == &node->stack && parent->ns && !node->u.try_.saved.type &&
        !node->u.try_.saved.value && !node->u.try_.saved.tb) {
        es->dyn_top = parent;
        es->block = below;
        es->namespace_ = parent->ns;
        Py_XDECREF(node->ns);
        qel_dynnode_recycle_raw(node);
        return 0;
    }
    qel_dyn_commit_dyn_top(es, parent);
    node->parent = nullptr;
    qel_dyntry_free(node);
    return 0;
}

void qel_dyntry_free(QelDynNode *node) {
    QelExc_Clear(&node->u.try_.saved);
    qel_dynnode_return_to_freelist(node);
}
