// TRY nodes: the extent of a try body with its handler pc and the handled
// exception to give back when the node goes.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"
#include "dynchain/dyn_try.h"
#include "eval/eval_raise.h"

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
// in full for the one kind (qel_dyn_try_link) instead of through the generic
// push.
QelDynNode *qel_dyn_push_try(QelEvalState *es, uint32_t handler_pc) {
    QelDynNode *node = qel_dynnode_take_raw();
    if (!node) return nullptr;
    qel_dyn_try_link(es, node, handler_pc);
    return node;
}

int qel_dyn_pop_try(QelEvalState *es, QelDynNode *node) {
    if (!node || node != es->dyn_top || node->kind != QEL_DYN_TRY) {
        if (qel_dyn_check_top_kind(es, node, QEL_DYN_TRY) < 0) return -1;
    }
    if (node->u.try_.exc_saved) {
        node->u.try_.exc_saved = 0;
        qel_eval_pending_catch_gives_back(node);
        QelExc_InstallOn(es->tstate, &node->u.try_.saved);
    }
    // The common case: the node's own segment is the current block and is
    // empty again, and it holds no saved exception. Anything else takes the
    // general commit and free.
    if (qel_dyn_try_plain_pop_ok(es, node, 0)) {
        PyObject *ns = nullptr;
        QelDynNode *full = qel_dyn_try_plain_unlink(es, node, &ns);
        Py_XDECREF(ns);
        if (full) PyMem_Free(full);
        return 0;
    }
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dyntry_free(node);
    return 0;
}

void qel_dyntry_free(QelDynNode *node) {
    if (qel_eval_pending_catch_node == node) qel_eval_make_pending_catch();
    QelExc_Clear(&node->u.try_.saved);
    qel_dynnode_return_to_freelist(node);
}
