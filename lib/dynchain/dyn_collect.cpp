// COLLECT nodes: an extent whose own namespace is a collector namespace that
// the pop hands out.
#include "dynchain.h"

#include "namespace.h"

QelDynNode *qel_dyn_push_collect(QelEvalState *es, PyObject *ns) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_COLLECT, es->dyn_top, QEL_DYNCAP_OWNS_NS);
    if (!node) {
        Py_XDECREF(ns);
        return nullptr;
    }
    node->ns = ns;
    qel_dyn_push(es, node);
    return node;
}

// Hands out a new reference to the collector namespace (revealed to the
// collector, since it now escapes the chain); values left on the node's
// segment are dropped with the node.
int qel_dyn_pop_collect(QelEvalState *es, QelDynNode *node, PyObject **ns) {
    *ns = nullptr;
    if (!node || es->dyn_top != node) {
        PyErr_SetString(PyExc_RuntimeError, "COLLECT node is not at top of chain");
        return -1;
    }
    if (node->kind != QEL_DYN_COLLECT) {
        PyErr_Format(PyExc_RuntimeError, "POP_COLLECT: top of chain is %s, not COLLECT",
                     qel_dynnode_kind_name(node->kind));
        return -1;
    }
    PyObject *out = QelNamespace_Reveal(node->ns);
    if (!out && PyErr_Occurred()) return -1;
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynnode_free(node);
    *ns = out;
    return 0;
}
