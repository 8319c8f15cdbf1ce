// The inline halves of the TRY node's push and pop, shared by the node's own
// operations and the try opcodes. A try region is pushed and popped once per
// pass of a loop body, so both run without a call in the common case: the
// node comes off the free list and goes back onto it, and only the fields the
// chain reads are written.
#pragma once

#include <cstring>

#include "dynchain.h"

// Makes `node` (any field unset) the chain top as a TRY node with its
// handler at `handler_pc`, enabled, with an empty inline segment and the
// current namespace, setting the registers as the generic push sets them.
static inline void qel_dyn_try_link(QelEvalState *es, QelDynNode *node, uint32_t handler_pc) {
    qel_dyn_link_head(es, node, QEL_DYN_TRY, QEL_DYNCAP_FORCE_POP | QEL_DYNCAP_RAISE_HANDLER);
    // The payload is cleared whole (a few stores) so that every field not
    // given here starts empty, as in a node from the generic allocation.
    memset(&node->u.try_, 0, sizeof(node->u.try_));
    node->u.try_.handler_pc = handler_pc;
    node->u.try_.enabled = 1;
    qel_dyn_link_tail(es, node);
}

// Whether the TRY node at the top can be unlinked by the plain pop: its
// inline segment is the current block and holds exactly `len` values, it
// holds no saved or frozen exception, and the block and namespace below are
// the ones its links designate.
static inline bool qel_dyn_try_plain_pop_ok(const QelEvalState *es, QelDynNode *node, size_t len) {
    const QelDynTryPayload *t = &node->u.try_;
    const QelSegment *seg = node->stack;
    return node->parent && node->parent->ns && seg == qel_inline_segment(&node->iseg) &&
           es->block == &node->stack && seg->len == len && seg->back && !(t->exc_saved | t->exc_frozen) &&
           !(reinterpret_cast<uintptr_t>(t->saved.type) | reinterpret_cast<uintptr_t>(t->saved.value) |
             reinterpret_cast<uintptr_t>(t->saved.tb));
}

// The plain pop of a node that passed qel_dyn_try_plain_pop_ok: the
// registers go back to what its links designate. The node's namespace
// reference is handed to the caller (to release), and the node is recycled
// unless the free list is full, in which case it is handed back too (to
// free); returns that node or NULL.
static inline QelDynNode *qel_dyn_try_plain_unlink(QelEvalState *es, QelDynNode *node, PyObject **ns_out) {
    QelDynNode *parent = node->parent;
    es->dyn_top = parent;
    es->block = node->stack->back;
    es->namespace_ = parent->ns;
    *ns_out = node->ns;
    node->ns = nullptr;
    node->stack = nullptr;
    return qel_dynnode_recycle_cached(node) ? nullptr : node;
}
