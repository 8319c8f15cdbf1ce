// COLLECT nodes: an extent whose own namespace is a collector namespace that
// the pop hands out.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

#include "namespace.h"

QelDynNode *qel_dyn_push_collect(QelEvalState *es, PyObject *ns) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_COLLECT, es->dyn_top, QEL_DYNCAP_OWNS_NS);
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

// Hands out a new reference to the collector namespace (revealed to the
// collector, since it now escapes the chain); values left on the node's
// segment are dropped with the node.
int qel_dyn_pop_collect(QelEvalState *es, QelDynNode *node, PyObject **ns) {
    *ns = nullptr;
    if (qel_dyn_check_top_kind(es, node, QEL_DYN_COLLECT) < 0) return -1;
    PyObject *out = QelNamespace_Reveal(node->ns);
    if (!out && PyErr_Occurred()) return -1;
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynnode_free(node);
    *ns = out;
    return 0;
}
