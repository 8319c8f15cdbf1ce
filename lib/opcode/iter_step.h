// Shared pieces of the for-each stepping opcodes (ITER_NEXT and its two
// storing forms) and of the loop-continue opcode's fused step: the
// exhaustion target, taking an item, the step over a plain host iterator
// (an exact range iterator stepped here), arming the loop's frame for an
// item that arrives later, resuming a compiled generator whose span stays
// on the loop, and the step over any other request.
#pragma once

#include "handlers.h"
#include "frame_ns.h"

#include "../bytecode.h"
#include "../dynchain.h"
#include "../eval/eval_chain.h"
#include "../eval/eval_iter.h"
#include "../iter.h"
#include "../namespace.h"
#include "../operator.h"
#include "../stack.h"

// The exhaustion target of an iteration step: the label of ITER_NEXT, field 1
// of the row of the storing forms.
static inline QelOp *qel_iter_step_else_target(const QelOp *step) {
    return step->op == QEL_OP_ITER_NEXT ? step->u.target : step->u.row->f[1].target;
}

// Records the step's exhaustion target on its FOREACH node, where a late
// end of the iteration finds it, and returns it. A host iterator's step
// needs it only at the end, which it takes at once.
static inline QelOp *qel_iter_step_record_else(QelDynNode *node, const QelOp *step) {
    QelOp *else_target = qel_iter_step_else_target(step);
    node->u.foreach.iter_next_else_pc = else_target->pc;
    return else_target;
}

// Pushes (ITER_NEXT) or stores (the storing forms) an item, stolen. 0, or -1
// with an exception set.
static inline int qel_iter_step_take_item(QelEvalState *es, const QelOp *step, PyObject *item) {
    switch (step->op) {
    case QEL_OP_ITER_NEXT:
        return qel_stack_push_steal_fast(es->block, item);
    case QEL_OP_ITER_NEXT_STORE_FAST:
        return qel_ns_fast_store_steal(qel_ns_cast(es->namespace_),
                                       static_cast<Py_ssize_t>(step->u.row->f[0].imm), item);
    default: {
        int rc = frame_ns_store(es, step->u.row->f[0].obj, item);
        Py_DECREF(item);
        return rc;
    }
    }
}

// The step of a stepping instruction whose opcode is OP over a plain host
// iterator: the iterator's next item is pushed (ITER_NEXT) or stored (the
// storing forms). 1 an item was taken, 0 the iterator ended, -1 an error is
// set (the iterator's own, "not an iterator", or the store's).
//
// An exact range iterator is stepped here as its next slot steps it. Its
// value stored into a raw fast slot whose old value is an int that nothing
// else holds is written into that int, which a new int would otherwise
// replace and free: the slot ends holding the same value either way.
template <unsigned OP>
static inline int qel_iter_step_host(QelEvalState *es, const QelOp *step, PyObject *iter) {
    PyObject *item;
    if (Py_IS_TYPE(iter, &PyRangeIter_Type)) {
        long v;
        if (!qel_range_iter_step(iter, &v)) return 0;
        if constexpr (OP == QEL_OP_ITER_NEXT_STORE_FAST) {
            QelNamespace *ns = qel_ns_cast(es->namespace_);
            Py_ssize_t k = static_cast<Py_ssize_t>(step->u.row->f[0].imm);
            PyObject *old = ns->fast[k];
            if (qel_ns_is_raw(ns, k) && qel_long_reusable(old, v)) {
                qel_long_write(old, v);
                return 1;
            }
        }
        item = PyLong_FromLong(v);
        if (!item) return -1;
    } else {
        iternextfunc next = Py_TYPE(iter)->tp_iternext;
        item = next ? next(iter) : nullptr;
        if (!item) return op_get_next_sync_ended(next != nullptr) == GET_NEXT_EXHAUSTED ? 0 : -1;
    }
    int rc;
    if constexpr (OP == QEL_OP_ITER_NEXT) {
        rc = qel_stack_push_steal_fast(es->block, item);
    } else if constexpr (OP == QEL_OP_ITER_NEXT_STORE_FAST) {
        rc = qel_ns_fast_store_steal(qel_ns_cast(es->namespace_),
                                     static_cast<Py_ssize_t>(step->u.row->f[0].imm), item);
    } else {
        rc = frame_ns_store(es, step->u.row->f[0].obj, item);
        Py_DECREF(item);
    }
    return rc < 0 ? -1 : 1;
}

// The same step for an instruction whose opcode is read from it.
static inline int qel_iter_step_host_any(QelEvalState *es, const QelOp *step, PyObject *iter) {
    switch (step->op) {
    case QEL_OP_ITER_NEXT:
        return qel_iter_step_host<QEL_OP_ITER_NEXT>(es, step, iter);
    case QEL_OP_ITER_NEXT_STORE_FAST:
        return qel_iter_step_host<QEL_OP_ITER_NEXT_STORE_FAST>(es, step, iter);
    default:
        return qel_iter_step_host<QEL_OP_ITER_NEXT_STORE_VAR>(es, step, iter);
    }
}

// Arms the loop's frame with the for-each store step, so that an item that
// arrives later is taken as a direct one is.
static inline void qel_iter_step_arm(QelDynFrame *loop_frame, const QelOp *step) {
    loop_frame->u.frame.resume_kind = &qel_foreach_store_resume_kind;
    loop_frame->u.frame.resume_state = const_cast<QelOp *>(step);
}

// Resumes the compiled generator whose span was left on the FOREACH node
// `node` at its last yield, arming the loop's frame for a storing step: true
// when done, the body's frame then current; false, nothing changed, for any
// other request or shape.
static inline bool qel_iter_step_resume_lingering(QelEvalState *es, const QelOp *step, QelDynNode *node) {
    QelDynFrame *loop_frame = es->frame;
    QelIterRequest *req = &node->u.foreach.req;
    if (req->kind != QEL_IREQ_KIND_NATIVE || req->mode != QEL_IREQ_MODE_IDLE || !QelAsyncGen_Check(req->iter) ||
        !QelPyAsyncGen_ResumeLingering(es, node, req->iter)) {
        return false;
    }
    if (step->op != QEL_OP_ITER_NEXT) qel_iter_step_arm(loop_frame, step);
    return true;
}

extern "C" {
// The step `insn` of the FOREACH node that qel_iter_find_step_loop gives
// (the caller has checked there is one) when its request is not a plain host
// iterator; es->pc and es->acting_pc already name the step.
QelOpResult qel_iter_step_request(QelEvalState *es, void *insn, PyObject *val);
// The same step for a caller that has found the request is not a compiled
// generator lingering on the loop either (qel_iter_step_resume_lingering
// failed on the node).
QelOpResult qel_iter_step_request_general(QelEvalState *es, void *insn, PyObject *val);
// Raises the step's "must be used inside a PUSH_FOREACH block" error.
QelOpResult qel_iter_step_outside(QelEvalState *es, void *insn, PyObject *val);
}

// The fast path of the three stepping handlers: the FOREACH node of the
// step, or NULL (the handler then leaves through qel_iter_step_outside).
static inline QelDynNode *qel_iter_step_begin(QelEvalState *es, QelOp *step) {
    qel_eval_sync_pc(es, step);
    QelDynNode *node = qel_iter_find_step_loop(es);
    if (!node || node->kind != QEL_DYN_FOREACH) [[unlikely]] return nullptr;
    return node;
}

// The body of the stepping handler for opcode OP. A host iterator is stepped
// here with its next slot: an item is taken and the next instruction runs,
// the end jumps straight to the exhaustion target. Any other request goes
// through qel_iter_step_request.
template <unsigned OP>
static inline QelOpResult qel_iter_step_handler(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *step = static_cast<QelOp *>(insn);
    QelDynNode *node = qel_iter_step_begin(es, step);
    if (!node) [[unlikely]] QEL_TAIL_RETURN qel_iter_step_outside(es, insn, nullptr);
    QelIterRequest *req = &node->u.foreach.req;
    if (req->kind != QEL_IREQ_KIND_SYNC) {
        qel_iter_step_record_else(node, step);
        QEL_TAIL_RETURN qel_iter_step_request(es, insn, nullptr);
    }
    int taken = qel_iter_step_host<OP>(es, step, req->iter);
    if (taken > 0) [[likely]] QEL_DISPATCH_NEXT(es, insn);
    if (taken < 0) QEL_EXIT_RAISE(es, insn);
    node->u.foreach.exhausted = 1;
    QEL_DISPATCH_OP(es, qel_iter_step_record_else(node, step));
}
