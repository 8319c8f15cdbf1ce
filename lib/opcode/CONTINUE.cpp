// CONTINUE n: starts the next iteration of the innermost enabled loop with
// None, the top value or a tuple of the top n values as the loop's result so
// far.
//
// When that loop is the chain top (nothing lies between it and the code), one
// handler does the whole iteration: the result is stored, the loop's own
// segment emptied and control moves to the loop's continue point; for a
// for-each whose continue point is an iteration step, the step itself runs
// here too (a host iterator is asked for its next item directly, a compiled
// generator whose span stays on the loop is resumed there). Otherwise the
// loop walk runs, which lets the extents in between leave first. CONTINUE
// is where a loop polls.
#include "control_ops.h"
#include "frame_ns.h"
#include "iter_step.h"

#include "../bytecode.h"
#include "../dynchain.h"
#include "../dynchain/dyn_walk.h"
#include "../namespace.h"

// The fast path reads the loop fields of a FOREACH node through the LOOP
// payload, which the FOREACH payload begins with.
static_assert(offsetof(QelDynForeachPayload, continue_pc) == offsetof(QelDynLoopPayload, continue_pc));
static_assert(offsetof(QelDynForeachPayload, enabled) == offsetof(QelDynLoopPayload, enabled));
static_assert(offsetof(QelDynForeachPayload, result) == offsetof(QelDynLoopPayload, result));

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

// The fused step over a host iterator: it is asked for its next item here.
[[gnu::noinline]] static QelOpResult continue_foreach_host(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    QelDynNode *node = es->dyn_top;
    int taken = qel_iter_step_host_any(es, step, node->u.foreach.req.iter);
    if (taken > 0) {
        if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
        QEL_DISPATCH_NEXT(es, step);
    }
    if (taken < 0) QEL_EXIT_RAISE(es, step);
    node->u.foreach.exhausted = 1;
    QEL_DISPATCH_OP(es, qel_iter_step_record_else(node, step));
}

// The fused iteration step of the for-each at the chain top; `insn` is the
// iteration step at the loop's continue point. A host iterator's step makes
// the call to its next slot out of line and a compiled generator lingering on
// the loop is resumed here with no call, so neither saves registers here;
// any other request takes the shared step.
static QelOpResult continue_foreach_step(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    QelDynNode *node = es->dyn_top;
    es->acting_pc = step->pc;
    es->pc = step->pc + 1u;
    if (node->u.foreach.req.kind == QEL_IREQ_KIND_SYNC) QEL_TAIL_RETURN continue_foreach_host(es, insn, val);
    qel_iter_step_record_else(node, step);
    // The loop is the chain top: a generator lingering on it goes on here.
    if (qel_iter_step_resume_lingering(es, step, node)) QEL_DISPATCH_OP(es, &es->code->code[es->pc]);
    QEL_TAIL_RETURN qel_iter_step_request_general(es, step, nullptr);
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

// CONTINUE at a FOREACH node on the chain top. With count 0, the result None
// or unset (which every reader takes as None: a for-each starts with none)
// and nothing on the node's segment, storing the result changes nothing, so
// the pass is the fused step itself; anything else takes the general path.
static QelOpResult continue_foreach(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *top = es->dyn_top;
    PyObject *result = top->u.foreach.result;
    if (static_cast<QelOp *>(insn)->arg == 0 && top->u.foreach.enabled &&
        (result == Py_None || !result) && es->frame && es->block == &top->stack && top->stack &&
        top->stack->len == 0) {
        QelOp *next = &es->code->code[top->u.foreach.continue_pc];
        if (qel_opcode_is_iter_step(next->op)) QEL_TAIL_RETURN continue_foreach_step(es, next, nullptr);
    }
    QEL_TAIL_RETURN continue_general(es, insn, val);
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
    if (top && top->kind == QEL_DYN_FOREACH) QEL_TAIL_RETURN continue_foreach(es, insn, val);
    QEL_TAIL_RETURN continue_general(es, insn, val);
}
