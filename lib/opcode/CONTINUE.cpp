// CONTINUE n: starts the next iteration of the innermost enabled loop with
// None, the top value or a tuple of the top n values as the loop's result so
// far.
//
// When that loop is the chain top (nothing lies between it and the code), one
// handler does the whole iteration: the result is stored, the loop's own
// segment emptied and control moves to the loop's continue point; for a
// for-each whose continue point is an iteration step, the step itself runs
// here too (a host iterator is asked for its next item directly). Otherwise
// the loop walk runs, which lets the extents in between leave first.
#include "control_ops.h"
#include "frame_ns.h"

#include "../bytecode.h"
#include "../dynchain.h"
#include "../dynchain/dyn_walk.h"
#include "../eval/eval_await.h"
#include "../namespace.h"

// The iteration requests and the for-each store step belong to the iteration
// and for-each stepping units, which are not built yet. They are referenced
// weakly so that this handler links before they exist; a fused step that
// needs a missing one raises SystemError.
QEL_LATER extern const QelResumeKind qel_foreach_store_resume_kind;
QEL_LATER QelIterRequestStatus QelIterRequest_Next(QelEvalState *es, QelDynNode *node,
                                                       PyObject *send_val, PyObject **fast_out);

// The fast path reads the loop fields of a FOREACH node through the LOOP
// payload, which the FOREACH payload begins with.
static_assert(offsetof(QelDynForeachPayload, continue_pc) == offsetof(QelDynLoopPayload, continue_pc));
static_assert(offsetof(QelDynForeachPayload, enabled) == offsetof(QelDynLoopPayload, enabled));
static_assert(offsetof(QelDynForeachPayload, result) == offsetof(QelDynLoopPayload, result));

[[gnu::cold]] static QelIterRequestStatus step_missing(const char *message) {
    PyErr_SetString(PyExc_SystemError, message);
    return QEL_IREQ_ERROR;
}

// Stores by name into the running code's namespace.
int frame_ns_store(QelEvalState *es, PyObject *name, PyObject *value) {
    PyObject *ns = es->namespace_;
    if (!ns || !QelNamespace_CheckAny(ns)) {
        PyErr_Format(PyExc_TypeError, "frame namespace must be Namespace, got %R",
                     ns ? ns : Py_None);
        return -1;
    }
    return QelNamespace_Store(ns, name, value);
}

// The exhaustion target of an iteration step: the label of ITER_NEXT, field 1
// of the row of the store forms.
static inline QelOp *step_else_target(const QelOp *step) {
    return step->op == QEL_OP_ITER_NEXT ? step->u.target : step->u.row->f[1].target;
}

// Stores or pushes an item fetched by the fused step (stolen). 0, or -1 with
// an exception set.
static int step_take_item(QelEvalState *es, const QelOp *step, PyObject *item) {
    switch (step->op) {
    case QEL_OP_ITER_NEXT:
        return qel_stack_push_steal_fast(es->block, item);
    case QEL_OP_ITER_NEXT_STORE_FAST:
        return qel_ns_fast_store_steal(reinterpret_cast<QelNamespace *>(es->namespace_),
                                       (Py_ssize_t)step->u.row->f[0].imm, item);
    default: {
        int rc = frame_ns_store(es, step->u.row->f[0].obj, item);
        Py_DECREF(item);
        return rc;
    }
    }
}

// After a host iterator's next gave NULL: the end (no error and a next slot,
// or StopIteration, which is cleared) or an error (a pending one, or
// TypeError "not an iterator" when the type has no next slot).
static QelIterRequestStatus step_host_end(bool had_next) {
    if (!PyErr_Occurred()) {
        if (had_next) return QEL_IREQ_EXHAUSTED;
        PyErr_SetString(PyExc_TypeError, "not an iterator");
        return QEL_IREQ_ERROR;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return QEL_IREQ_EXHAUSTED;
    }
    return QEL_IREQ_ERROR;
}

// The store forms need the item that arrives later stored like a direct one:
// the loop's frame is armed with the for-each store step.
static inline void step_arm_store(QelDynFrame *loop_frame, const QelOp *step) {
    if (step->op == QEL_OP_ITER_NEXT) return;
    loop_frame->u.frame.resume_kind = &qel_foreach_store_resume_kind;
    loop_frame->u.frame.resume_state = const_cast<QelOp *>(step);
}

// The fused iteration step of the for-each at the chain top; `insn` is the
// iteration step at the loop's continue point.
static QelOpResult continue_foreach_step(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    QelDynNode *node = es->dyn_top;
    QelOp *else_target = step_else_target(step);
    node->u.foreach.iter_next_else_pc = else_target->pc;
    es->acting_pc = step->pc;
    es->pc = step->pc + 1u;
    QelIterRequest *req = &node->u.foreach.req;
    QelDynFrame *loop_frame = es->frame;
    PyObject *item = nullptr;
    QelIterRequestStatus status;
    if (req->kind == QEL_IREQ_KIND_SYNC) {
        iternextfunc next = Py_TYPE(req->iter)->tp_iternext;
        item = next ? next(req->iter) : nullptr;
        status = item ? QEL_IREQ_DELIVERED : step_host_end(next != nullptr);
    } else if (!&QelIterRequest_Next) {
        status = step_missing("iteration requests are not runnable yet");
    } else {
        status = QelIterRequest_Next(es, node, nullptr, &item);
    }
    if ((status == QEL_IREQ_CONTINUES || status == QEL_IREQ_EXIT) &&
        step->op != QEL_OP_ITER_NEXT && !&qel_foreach_store_resume_kind) {
        // An item that arrives later could not be stored.
        Py_XDECREF(item);
        status = step_missing("the for-each store step is not runnable yet");
    }
    switch (status) {
    case QEL_IREQ_DELIVERED:
        if (step_take_item(es, step, item) < 0) QEL_EXIT_RAISE(es, step);
        if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
        QEL_DISPATCH_PC(es);
    case QEL_IREQ_EXHAUSTED:
        node->u.foreach.exhausted = 1;
        Py_XDECREF(item);
        QEL_DISPATCH_OP(es, else_target);
    case QEL_IREQ_CONTINUES:
        step_arm_store(loop_frame, step);
        if (es->frame && es->frame->u.frame.code && !es->frame->u.frame.resume_kind) {
            QEL_DISPATCH_PC(es);
        }
        QEL_EXIT_PROLOGUE(es);
    case QEL_IREQ_EXIT: {
        step_arm_store(loop_frame, step);
        QelOpResult res = eval_event_await(es, item);
        if (res.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
        return res;
    }
    default:
        Py_XDECREF(item);
        QEL_EXIT_RAISE(es, step);
    }
}

// Every CONTINUE but the plain loop step below.
[[gnu::noinline]] static QelOpResult continue_general(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *value = nullptr;
    if (op->arg > 0) {
        value = qel_count_value(es, op->arg);
        if (!value) {
            qel_count_underrun(op->arg == 1 ? "CONTINUE pop underrun"
                                            : "CONTINUE PopTail underrun");
            QEL_EXIT_RAISE(es, insn);
        }
    }
    QelDynNode *top = es->dyn_top;
    if (es->frame && top && (top->kind == QEL_DYN_LOOP || top->kind == QEL_DYN_FOREACH) &&
        top->u.loop.enabled) {
        PyObject *old = top->u.loop.result;
        top->u.loop.result = value ? value : Py_NewRef(Py_None);
        Py_XDECREF(old);
        qel_stack_clear_fast(es->block);
        uint32_t continue_pc = top->u.loop.continue_pc;
        QelOp *next = &es->code->code[continue_pc];
        if (top->kind == QEL_DYN_FOREACH && qel_opcode_is_iter_step(next->op)) {
            QEL_TAIL_RETURN continue_foreach_step(es, next, nullptr);
        }
        es->pc = continue_pc;
        if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
        QEL_DISPATCH_OP(es, next);
    }
    QelOpResult res =
        qel_dyn_unwind_to_loop(es, QEL_XFER_EVENT_CONTINUE, value ? value : Py_NewRef(Py_None));
    if (res.kind != QEL_RES_NORMAL) QEL_EXIT_RELAY(es, res);
    if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
    QEL_DISPATCH_PC(es);
}

// The plain step polls when the breaker word asks: the pcs are brought up to
// date and the poll continues at the loop's continue point.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult continue_poll(QelEvalState *es, void *insn,
                                                                PyObject *val) {
    qel_eval_sync_pc(es, insn);
    es->pc = es->dyn_top->u.loop.continue_pc;
    QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
}

// The plain loop step is CONTINUE 0 at an enabled LOOP node on the chain top
// whose result is None already and whose segment is empty: storing None
// changes nothing and there is nothing to release, so the step is a jump to
// the continue point (and the poll test) with no pc sync and no call.
extern "C" QelOpResult op_CONTINUE(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *top = es->dyn_top;
    if (static_cast<QelOp *>(insn)->arg == 0 && top && top->kind == QEL_DYN_LOOP && top->u.loop.enabled &&
        top->u.loop.result == Py_None && es->frame && es->block == &top->stack && top->stack &&
        top->stack->len == 0) {
        if (qel_eval_breaker_set(es)) [[unlikely]] QEL_TAIL_RETURN continue_poll(es, insn, val);
        uint32_t continue_pc = top->u.loop.continue_pc;
        es->pc = continue_pc;
        QEL_DISPATCH_OP(es, &es->code->code[continue_pc]);
    }
    QEL_TAIL_RETURN continue_general(es, insn, val);
}
