// WITH nodes: a context manager's extent, with its enter and exit callables,
// the single-shot bookkeeping shared by clones, and the obligation held while
// the exit runs.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

#include "ref.h"

QelDynNode *qel_dyn_push_with_provisional(QelEvalState *es, PyObject *mgr, PyObject *enter,
                                          PyObject *exit, uint8_t self_bind, PyObject *name,
                                          uint32_t resume_pc, uint8_t shot) {
    uint32_t caps = QEL_DYNCAP_CATCH_RESUME | QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION |
                    (shot ? 0 : QEL_DYNCAP_REENTER);
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_WITH, es->dyn_top, caps);
    if (!node) {
        Py_XDECREF(mgr);
        Py_XDECREF(enter);
        Py_XDECREF(exit);
        Py_XDECREF(name);
        return nullptr;
    }
    qel_dynnode_use_inline_segment(node);
    QelDynWithPayload *w = &node->u.with;
    w->mgr = mgr;
    w->enter = enter;
    w->exit = exit;
    w->self_bind = self_bind;
    w->name = name;
    w->resume_pc = resume_pc;
    w->shot = shot;
    qel_dyn_push(es, node);
    return node;
}

void qel_dynwith_free(QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    Py_CLEAR(w->mgr);
    Py_CLEAR(w->enter);
    Py_CLEAR(w->exit);
    Py_CLEAR(w->name);
    qel_dyn_ob_clear(&w->ob);
    Py_CLEAR(w->exit_done);
    qel_dynnode_return_to_freelist(node);
}

int qel_dyn_with_single_exit_done(QelDynNode *node) {
    switch (node->u.with.shot) {
    case 0: return 0;
    case 1: return node->u.with.exit_done && QelRef_IsEmpty(node->u.with.exit_done) == 0;
    default: return 1;
    }
}

// Marks a single-shot node's exit as run, in this copy and in the cell its
// clones share.
static int with_mark_exit_done(QelDynWithPayload *w) {
    if (w->shot != 1) return 0;
    w->shot = 2;
    return w->exit_done ? QelRef_Store(w->exit_done, Py_True) : 0;
}

// The leave step for the states in which nothing is called: an abandoned
// step, a finished or never-entered node, and a single-shot node whose exit
// already ran in another copy. Running the exit needs the evaluator's call
// machinery, which this layer does not have.
QelOpResult qel_dynwith_leave(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    if (w->phase == 1 || w->phase == 2) {
        w->phase = 3;
        if (with_mark_exit_done(w) < 0) return qel_op_result(QEL_RES_RAISE);
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (w->phase == 3) return qel_op_result(QEL_RES_NORMAL);
    if (!w->entered) {
        w->phase = 3;
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (qel_dyn_with_single_exit_done(node)) {
        if (!PyErr_Occurred() && es->frame) es->pc = w->resume_pc;
        w->phase = 3;
        return qel_op_result(QEL_RES_NORMAL);
    }
    PyErr_SetString(PyExc_SystemError, "qel_dyn_extent_leave: running __exit__ needs the evaluator");
    return qel_op_result(QEL_RES_RAISE);
}

int qel_dyn_pop_with(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_WITH) < 0) return -1;
    QelOpResult r = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_NONE, 0, nullptr);
    if (r.kind == QEL_RES_NORMAL) return 0;
    Py_XDECREF(r.val);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "qel_dyn_pop_with: __exit__ ran on a rollback");
    return -1;
}
