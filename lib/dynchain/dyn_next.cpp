// NEXT nodes: one next operation waiting for a single item (or exhaustion)
// from an installed generator span.
#include "dynchain.h"

#include "stack.h"

int qel_dyn_push_next_node(QelEvalState *es, PyObject *iter, PyObject *dflt, int n) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_NEXT, es->dyn_top, QEL_DYNCAP_ITER_RECEIVER);
    if (!node) return -1;
    qel_dyn_iter_request_bind_iter(&node->u.next.req, Py_XNewRef(iter));
    node->u.next.req.mode = QEL_IREQ_MODE_IDLE;
    node->u.next.default_val = Py_XNewRef(dflt);
    node->u.next.n = n;
    return qel_dyn_push(es, node);
}

void qel_dyn_next_free_payload(QelDynNode *node) {
    node->u.next.req.islots = nullptr;
    Py_CLEAR(node->u.next.req.iter);
    Py_CLEAR(node->u.next.default_val);
    qel_dynnode_return_to_freelist(node);
}

// A node that is neither the top nor on the chain is left alone: it belongs
// to someone else.
void qel_dyn_unlink_next_node(QelEvalState *es, QelDynNode *node) {
    if (!node) return;
    if (es->dyn_top == node) {
        qel_dyn_commit_dyn_top(es, node->parent);
        node->parent = nullptr;
    } else if (qel_dyn_splice_out(es, node) < 0) {
        return;
    }
    qel_dyn_next_free_payload(node);
}

int qel_dyn_next_abort_after_failed_attach(QelEvalState *es) {
    QelDynNode *top = es->dyn_top;
    if (!top || top->kind != QEL_DYN_NEXT) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_next_abort_after_failed_attach: top is not NEXT");
        return -1;
    }
    qel_dyn_unlink_next_node(es, top);
    return 0;
}

// Pushes a stolen item onto the current block; -1 (the item released) when
// there is no block or the push fails.
static int next_push_item(QelEvalState *es, PyObject *value) {
    if (!es->block) {
        Py_XDECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "next: no value stack to receive the item");
        return -1;
    }
    return qel_stack_push_steal_fast(es->block, value);
}

// The item is the next operation's result: it goes onto the stack of the
// code that asked, and the operation is over.
int qel_dyn_next_deliver_yield(QelEvalState *es, QelDynNode *node, PyObject *value) {
    if (next_push_item(es, value) < 0) return -1;
    qel_dyn_iter_request_finish(node, 0);
    qel_dyn_unlink_next_node(es, node);
    return 0;
}

// The iterator ended: a plain next raises StopIteration, a next with a
// default gives the default. The provider's return value is not used.
int qel_dyn_next_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value) {
    qel_dyn_iter_request_finish(node, 1);
    int n = node->u.next.n;
    if (n == 1) {
        Py_XDECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        qel_dyn_unlink_next_node(es, node);
        return -1;
    }
    if (n == 2 && node->u.next.default_val) {
        if (next_push_item(es, Py_NewRef(node->u.next.default_val)) < 0) {
            Py_XDECREF(value);
            return -1;
        }
    }
    Py_XDECREF(value);
    qel_dyn_unlink_next_node(es, node);
    return 0;
}
