// WIND nodes: dynamic wind with a before and an after thunk, and the
// obligation the node holds while its after thunk runs.
#include "dynchain.h"

#include "eval/eval_call.h"
#include "owned.h"

using qel::OwnObj;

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

// Finishes the step that just completed: the before step enters the body,
// the after step ends the extent.
static void wind_step_done(QelDynWindPayload *w) {
    if (w->phase == QEL_WIND_PHASE_PRE_BEGIN) {
        w->entered = 1;
        w->phase = QEL_WIND_PHASE_POST_BEGIN;
    } else {
        w->phase = QEL_WIND_PHASE_POST_AFTER;
    }
}

// Calls a thunk with no arguments for the step the phase names. A thunk that
// finished at once has its value settled and dropped, and the step is done
// (NORMAL). A thunk that installed a frame gives REPROLOGUE, and one whose
// value awaits gives AWAIT: the phase stays, and the node is settled when the
// frame returns or the await is answered. RAISE leaves the phase too.
static QelOpResult wind_run_thunk(QelEvalState *es, QelDynNode *node, PyObject *thunk) {
    // The node owns the thunk, but host code run by the call must not be able
    // to release it while it runs.
    OwnObj hold = OwnObj::borrow(thunk);
    QelOpResult r = QelEvalState_Call(es, thunk, nullptr, 0, nullptr, 0, nullptr, nullptr);
    switch (r.kind) {
    case QEL_RES_RETURN: {
        PyObject *out = nullptr;
        QelOpResult s = QelEvalState_Settle(es, r.val, &out);
        if (s.kind != QEL_RES_NORMAL) return s;
        Py_XDECREF(out);
        wind_step_done(&node->u.wind);
        return qel_op_result(QEL_RES_NORMAL);
    }
    case QEL_RES_AWAIT:
    case QEL_RES_RAISE:
    case QEL_RES_FATAL:
        return r;
    default:
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    }
}

QelOpResult qel_dynwind_enter(QelEvalState *es, QelDynNode *node) {
    QelDynWindPayload *w = &node->u.wind;
    if (w->entered) return qel_op_result(QEL_RES_NORMAL);
    if (w->phase == QEL_WIND_PHASE_PRE_BEGIN) return qel_op_result(QEL_RES_REPROLOGUE);
    if (!w->before_thunk) {
        w->entered = 1;
        return qel_op_result(QEL_RES_NORMAL);
    }
    w->phase = QEL_WIND_PHASE_PRE_BEGIN;
    return wind_run_thunk(es, node, w->before_thunk);
}

// A node that never finished its before step, one whose after step is
// already running or done, and one without an after thunk go straight to
// POST_AFTER without calling anything (a before thunk still running is
// abandoned). Otherwise the after thunk runs.
QelOpResult qel_dynwind_leave(QelEvalState *es, QelDynNode *node) {
    QelDynWindPayload *w = &node->u.wind;
    if (w->phase == QEL_WIND_PHASE_POST_AFTER) return qel_op_result(QEL_RES_NORMAL);
    if (w->phase == QEL_WIND_PHASE_PRE_BEGIN || w->phase == QEL_WIND_PHASE_PRE_AFTER || !w->entered ||
        !w->after_thunk) {
        w->phase = QEL_WIND_PHASE_POST_AFTER;
        return qel_op_result(QEL_RES_NORMAL);
    }
    w->phase = QEL_WIND_PHASE_PRE_AFTER;
    return wind_run_thunk(es, node, w->after_thunk);
}

int qel_dynwind_settle(QelEvalState *es, QelDynNode *node) {
    QelDynWindPayload *w = &node->u.wind;
    if (w->phase != QEL_WIND_PHASE_PRE_BEGIN && w->phase != QEL_WIND_PHASE_PRE_AFTER) return 0;
    PyObject *result = es->block ? qel_stack_pop_ref_fast(es->block) : nullptr;
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "wind settle: no thunk result on the value stack");
        return -1;
    }
    Py_DECREF(result);
    wind_step_done(w);
    return 0;
}
