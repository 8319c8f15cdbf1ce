// POP_FINALLY: the end of a finally handler. What the handler interrupted
// goes on: a held raise is raised again, a held return, break or continue
// resumes its walk with the value it carried, a held transfer proceeds, and
// a normal completion leaves the body's value on the enclosing block.
#include "extent_ops.h"

#include "../dynchain/dyn_walk.h"
#include "../xfer_goal.h"

// The held raise becomes pending again and the node goes; raise processing
// then carries the exception on below the node.
[[gnu::cold]] static QelOpResult finally_reraise(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *node = es->dyn_top;
    QelDynFinallyPayload *fin = &node->u.finally_;
    PyObject *type = fin->handling.type, *value = fin->handling.value, *tb = fin->handling.tb;
    QelExc_Init(&fin->handling);
    fin->handling_raise = 0;
    PyErr_Restore(type, value, tb);
    if (qel_dyn_pop_finally(es, node) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_EXIT_PROLOGUE(es);
}

extern "C" QelOpResult op_POP_FINALLY(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *node =
        qel_extent_top_of(es, QEL_DYN_FINALLY, "POP_FINALLY: top is not a FINALLY region");
    if (!node) QEL_EXIT_RAISE(es, insn);
    if (node->u.finally_.handling_raise) QEL_TAIL_RETURN finally_reraise(es, insn, nullptr);
    int kind = node->u.finally_.handling_control;
    node->u.finally_.handling_control = QEL_PENDING_RETURN_NONE;
    // A transfer that waits on this handler may go on once it is gone.
    if (kind == QEL_PENDING_RETURN_TRANSFER) qel_xfer_goal_resume_after_finally(es);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    if (qel_dyn_pop_finally(es, node) < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE(es, insn);
    }
    switch (kind) {
    case QEL_PENDING_RETURN_FRAME:
        QEL_TAIL_RETURN qel_return_deliver(es, insn, v);
    case QEL_PENDING_RETURN_BREAK:
    case QEL_PENDING_RETURN_CONTINUE: {
        QelOpResult res = qel_dyn_unwind_to_loop(
            es, kind == QEL_PENDING_RETURN_BREAK ? QEL_XFER_EVENT_BREAK : QEL_XFER_EVENT_CONTINUE,
            v);
        if (res.kind != QEL_RES_NORMAL) QEL_EXIT_RELAY(es, res);
        QEL_DISPATCH_PC(es);
    }
    case QEL_PENDING_RETURN_TRANSFER:
        // The transfer goal that waited on the handler goes on.
        Py_DECREF(v);
        QEL_EXIT_PROLOGUE(es);
    default:
        if (qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE(es, insn);
        if (PyErr_Occurred()) QEL_EXIT_PROLOGUE(es);
        QEL_DISPATCH_NEXT(es, insn);
    }
}
