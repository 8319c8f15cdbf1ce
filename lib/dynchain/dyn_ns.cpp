// NS nodes: an extent with a namespace of its own. Popping one hands the
// values left on its segment to the block below (transparent delivery).
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

QelDynNode *qel_dyn_push_ns(QelEvalState *es, PyObject *ns) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_NS, es->dyn_top, QEL_DYNCAP_OWNS_NS);
    if (!node) {
        Py_XDECREF(ns);
        return nullptr;
    }
    // The region's values live on a segment of its own, so that the pop can
    // hand them on (NS) or drop them (COLLECT).
    qel_dynnode_use_inline_segment(node);
    node->ns = ns;
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_ns(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top_kind(es, node, QEL_DYN_NS) < 0) return -1;
    return qel_dyn_pop_transparent_deliver(es, node);
}

// Moves the node's values out in one piece, unlinks and frees the node, then
// pushes the values deepest first onto the block that is current afterwards.
// A failing push releases the values not yet pushed.
int qel_dyn_pop_transparent_deliver(QelEvalState *es, QelDynNode *node) {
    QelStackSteal held;
    size_t n = node->stack ? node->stack->len : 0;
    if (QelStackSteal_Tail(&held, n, &node->stack) < 0) return -1;
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynnode_free(node);
    if (held.len && !es->block) {
        QelStackSteal_Free(&held);
        PyErr_SetString(PyExc_RuntimeError, "no value stack below the popped extent");
        return -1;
    }
    for (size_t i = 0; i < held.len; i++) {
        PyObject *v = held.vals[i];
        held.owned_start = i + 1;
        if (qel_stack_push_steal_fast(es->block, v) < 0) {
            QelStackSteal_Free(&held);
            return -1;
        }
    }
    QelStackSteal_Free(&held);
    return 0;
}
