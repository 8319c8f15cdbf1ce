// The extent steps shared by the nodes whose enter and leave steps call out
// (WIND and WITH): the obligation stores, the enter, settle and abort steps by
// kind, and settling the chain top when a step that ran as an evaluator frame
// has finished.
#include "dynchain.h"
#include "xfer_goal.h"

// The exception-triple API: an obligation keeps the triple as it was raised.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

// The node's obligation when it may take one now, else NULL with SystemError.
static QelObligation *ob_for_store(QelDynNode *node) {
    QelObligation *ob = node && (node->caps & QEL_DYNCAP_OBLIGATION) ? qel_dyn_node_ob(node) : nullptr;
    if (!ob) {
        PyErr_Format(PyExc_SystemError, "obligation stored on a %s node, which carries none",
                     node ? qel_dynnode_kind_name(node->kind) : "NULL");
        return nullptr;
    }
    if (ob->kind != QEL_OB_NONE) {
        PyErr_Format(PyExc_SystemError, "obligation stored on a %s node already holding one",
                     qel_dynnode_kind_name(node->kind));
        return nullptr;
    }
    return ob;
}

int qel_dyn_ob_store_value(QelDynNode *node, PyObject *value) {
    QelObligation *ob = ob_for_store(node);
    if (!ob) {
        Py_XDECREF(value);
        return -1;
    }
    ob->kind = QEL_OB_VALUE;
    ob->u.value = value;
    return 0;
}

// The triple is normalised first so that the value it re-raises later is the
// instance with its traceback attached.
int qel_dyn_ob_store_exception(QelDynNode *node, PyObject *type, PyObject *value, PyObject *tb) {
    QelObligation *ob = ob_for_store(node);
    if (!ob) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return -1;
    }
    if (type) PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, tb);
    ob->kind = QEL_OB_EXCEPTION;
    ob->u.exc.type = type;
    ob->u.exc.value = value;
    ob->u.exc.tb = tb;
    return 0;
}

QelOpResult qel_dyn_extent_enter(QelEvalState *es, QelDynNode *node) {
    if (node->kind == QEL_DYN_WIND) return qel_dynwind_enter(es, node);
    if (node->kind == QEL_DYN_WITH) return qel_dynwith_enter(es, node);
    PyErr_Format(PyExc_RuntimeError, "qel_dyn_extent_enter: node kind %u has no enter", (unsigned)node->kind);
    return qel_op_result(QEL_RES_RAISE);
}

int qel_dyn_extent_settle(QelEvalState *es, QelDynNode *node) {
    if (node->kind == QEL_DYN_WIND) return qel_dynwind_settle(es, node);
    if (node->kind == QEL_DYN_WITH) return qel_dynwith_settle(es, node);
    return 0;
}

int qel_dyn_extent_in_flight(QelDynNode *node) {
    if (!node) return 0;
    if (node->kind == QEL_DYN_WIND) {
        uint8_t phase = node->u.wind.phase;
        return phase == QEL_WIND_PHASE_PRE_BEGIN || phase == QEL_WIND_PHASE_PRE_AFTER;
    }
    if (node->kind == QEL_DYN_WITH) return node->u.with.phase == 1 || node->u.with.phase == 2;
    return 0;
}

void qel_dyn_extent_abort(QelDynNode *node) {
    if (!qel_dyn_extent_in_flight(node)) return;
    if (node->kind == QEL_DYN_WIND) {
        node->u.wind.phase = QEL_WIND_PHASE_POST_AFTER;
    } else {
        qel_dynwith_abort(node);
    }
}

// Whether the step in flight is a leave step, after which the node goes.
static bool leave_in_flight(const QelDynNode *node) {
    if (node->kind == QEL_DYN_WIND) return node->u.wind.phase == QEL_WIND_PHASE_PRE_AFTER;
    return node->kind == QEL_DYN_WITH && node->u.with.phase == 1;
}

// A node whose step a pending transfer goal waits on is left to the goal,
// which settles it when it proceeds.
QelOpResult qel_dyn_settle_top(QelEvalState *es, QelObligation *out_return) {
    QelDynNode *top = es->dyn_top;
    if (!top || !(top->caps & QEL_DYNCAP_THUNKS) || !qel_dyn_extent_in_flight(top))
        return qel_op_result(QEL_RES_NORMAL);
    if (qel_xfer_goal_waits_on(es, top)) return qel_op_result(QEL_RES_NORMAL);
    bool leaving = leave_in_flight(top);
    if (qel_dyn_extent_settle(es, top) < 0) return qel_op_result(QEL_RES_RAISE);
    if (!leaving) return qel_op_result(QEL_RES_NORMAL);
    return qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_NONE, 0, out_return);
}
