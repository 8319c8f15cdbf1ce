// WIND nodes: dynamic wind with a before and an after thunk, and the
// obligation the node holds while its after thunk runs.
#include "dynchain.h"

QelDynNode *qel_dynwind_new(QelDynNode *parent, PyObject *before, PyObject *after) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_WIND, parent, QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION);
    if (!node) return nullptr;
    node->u.wind.before_thunk = Py_XNewRef(before);
    node->u.wind.after_thunk = Py_XNewRef(after);
    node->u.wind.phase = QEL_WIND_PHASE_IDLE;
    return node;
}

QelDynNode *qel_dyn_push_wind(QelEvalState *es, PyObject *before, PyObject *after) {
    QelDynNode *node = qel_dynwind_new(es->dyn_top, before, after);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

void qel_dynwind_free(QelDynNode *node) {
    Py_CLEAR(node->u.wind.before_thunk);
    Py_CLEAR(node->u.wind.after_thunk);
    qel_dyn_ob_clear(&node->u.wind.ob);
    qel_dynnode_return_to_freelist(node);
}

// The leave step for the states in which nothing is called: a node that never
// finished its before step, one whose after step is already running or done,
// and one without an after thunk go straight to POST_AFTER. Running the after
// thunk needs the evaluator's call machinery, which this layer does not have.
QelOpResult qel_dynwind_leave(QelEvalState *es, QelDynNode *node) {
    QelDynWindPayload *w = &node->u.wind;
    if (w->phase == QEL_WIND_PHASE_POST_AFTER) return qel_op_result(QEL_RES_NORMAL);
    if (w->phase == QEL_WIND_PHASE_PRE_BEGIN || w->phase == QEL_WIND_PHASE_PRE_AFTER || !w->entered ||
        !w->after_thunk) {
        w->phase = QEL_WIND_PHASE_POST_AFTER;
        return qel_op_result(QEL_RES_NORMAL);
    }
    PyErr_SetString(PyExc_SystemError, "qel_dyn_extent_leave: running an after thunk needs the evaluator");
    return qel_op_result(QEL_RES_RAISE);
}
