// The checks every pop of an extent node makes before it unlinks the node:
// the node must be the top of the chain, and (for the kinds whose pop is
// reached from a POP_<kind> instruction) of the kind the pop is for.
#pragma once

#include "dynchain.h"

// 0 when `node` is the top of the chain; -1 with RuntimeError otherwise.
static inline int qel_dyn_check_top(QelEvalState *es, QelDynNode *node, QelDynKind kind) {
    if (node && es->dyn_top == node) return 0;
    PyErr_Format(PyExc_RuntimeError, "%s node is not at top of chain", qel_dynnode_kind_name(kind));
    return -1;
}

// As qel_dyn_check_top, and the node must be of kind `kind`.
static inline int qel_dyn_check_top_kind(QelEvalState *es, QelDynNode *node, QelDynKind kind) {
    if (qel_dyn_check_top(es, node, kind) < 0) return -1;
    if (node->kind == kind) return 0;
    const char *name = qel_dynnode_kind_name(kind);
    PyErr_Format(PyExc_RuntimeError, "POP_%s: top of chain is %s, not %s", name,
                 qel_dynnode_kind_name(node->kind), name);
    return -1;
}
