// The for-each step over a native provider or a host async iterator, shared
// by the three stepping handlers and the loop-continue opcode's fused step.
#include "opcode/iter_step.h"

#include "../iter.h"

// The general step: the request makes its next step through the chain, which
// delivers an item, ends, leaves a generator span or native frame running
// above the loop, or suspends the drive on a host awaitable.
extern "C" QelOpResult qel_iter_step_request_general(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    QelDynNode *node = qel_iter_find_step_loop(es);
    QelOp *else_target = qel_iter_step_else_target(step);
    QelDynFrame *loop_frame = es->frame;
    PyObject *item = nullptr;
    switch (QelIterRequest_Next(es, node, nullptr, &item)) {
    case QEL_IREQ_DELIVERED:
        if (qel_iter_step_take_item(es, step, item) < 0) QEL_EXIT_RAISE(es, step);
        if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
        QEL_DISPATCH_NEXT(es, step);
    case QEL_IREQ_EXHAUSTED:
        Py_XDECREF(item);
        node->u.foreach.exhausted = 1;
        QEL_DISPATCH_OP(es, else_target);
    case QEL_IREQ_CONTINUES:
        // A generator span or a native frame now runs above the loop; the
        // item reaches the node through the chain. Pushed items need no
        // step: they land on the loop frame's stack.
        if (step->op != QEL_OP_ITER_NEXT) qel_iter_step_arm(loop_frame, step);
        if (es->frame && es->frame->u.frame.code && !es->frame->u.frame.resume_kind) QEL_DISPATCH_PC(es);
        QEL_EXIT_PROLOGUE(es);
    case QEL_IREQ_EXIT:
        // The drive suspends on the host awaitable; its result comes back as
        // the item. Every form arms the step, which also marks the request
        // answered. A frame that denies suspension raises at the await
        // instead and is left unarmed.
        if (!(loop_frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND)) qel_iter_step_arm(loop_frame, step);
        QEL_EXIT_AWAIT(es, item);
    default:
        Py_XDECREF(item);
        QEL_EXIT_RAISE(es, step);
    }
}

// A compiled generator whose span was left on this loop at its last yield
// goes on from there at once, with no call; any other request takes the
// general step.
extern "C" QelOpResult qel_iter_step_request(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    if (qel_iter_step_resume_lingering(es, step, qel_iter_find_step_loop(es))) {
        // The body's frame is a code frame stopped after its yield.
        QEL_DISPATCH_OP(es, &es->code->code[es->pc]);
    }
    QEL_TAIL_RETURN qel_iter_step_request_general(es, insn, val);
}

extern "C" QelOpResult qel_iter_step_outside(QelEvalState *es, void *insn, PyObject *val) {
    const char *message;
    switch (static_cast<QelOp *>(insn)->op) {
    case QEL_OP_ITER_NEXT_STORE_VAR:
        message = "ITER_NEXT_STORE_VAR must be used inside a PUSH_FOREACH block";
        break;
    case QEL_OP_ITER_NEXT_STORE_FAST:
        message = "ITER_NEXT_STORE_FAST must be used inside a PUSH_FOREACH block";
        break;
    default:
        message = "ITER_NEXT must be used inside a PUSH_FOREACH block";
        break;
    }
    PyErr_SetString(PyExc_RuntimeError, message);
    QEL_EXIT_RAISE(es, insn);
}
