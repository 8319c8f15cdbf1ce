// POP_SHIFT: the end of a shift body. Its value becomes the value of the
// whole reset: a transfer goal leaves the chain down to below the prompt and
// delivers it after the prompt's POP_PROMPT. Inside an invoked continuation
// it goes back to the invoker instead, through a goal as well when a
// finally body must run on the way.
#include "cont_ops.h"

// Raises RuntimeError `message` after releasing `v`; always NULL.
[[gnu::cold]] static PyObject *pop_shift_error(PyObject *v, const char *message) {
    Py_XDECREF(v);
    PyErr_SetString(PyExc_RuntimeError, message);
    return nullptr;
}

// The PROMPT the SHIFT node runs under (its id minted as it is inspected).
static QelDynNode *shift_prompt(QelDynNode *shift) {
    for (QelDynNode *p = shift->parent; p; p = p->parent) {
        if (p->kind == QEL_DYN_PROMPT && qel_dynnode_id(p) == shift->u.shift.prompt_node_id) return p;
    }
    return nullptr;
}

// The nodes a shift body's end may take off directly: no thunks, no
// obligation, so unlinking them runs nothing and cannot fail.
static inline bool plain_node(const QelDynNode *n) {
    return !(n->caps & (QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION));
}

// The common case of a shift body written in the reset's own frame: the
// SHIFT node sits right on its prompt and no transfer is pending, so there
// is nothing in between to leave. Both nodes come off here and `v` (stolen)
// lands after the POP_PROMPT, as the transfer goal would put it, without
// making one. False (nothing touched, `v` kept) when the case does not hold.
static inline bool pop_shift_direct(QelEvalState *es, QelDynNode *shift, QelDynNode *prompt, PyObject *v,
                                    bool *failed) {
    *failed = false;
    if (shift->parent != prompt || es->goal || !es->frame || !plain_node(shift) || !plain_node(prompt))
        return false;
    uint32_t resume_pc = prompt->u.prompt.pop_pc + 1;
    // Neither node is a frame or holds anything to settle: they come off as
    // their unlinking takes them off, the frame register staying, the block
    // and namespace registers becoming those in effect below the prompt.
    QelDynNode *below = prompt->parent;
    QelSegment **block = prompt->stack ? prompt->stack->back : nullptr;
    if (!block) qel_dyn_resync_from(below, nullptr, &block, nullptr);
    PyObject *ns = below ? below->ns : nullptr;
    if (!ns) qel_dyn_resync_from(below, nullptr, nullptr, &ns);
    es->dyn_top = below;
    es->block = block;
    es->namespace_ = ns;
    shift->parent = nullptr;
    qel_dynnode_free(shift);
    prompt->parent = nullptr;
    qel_dynnode_free(prompt);
    es->pc = resume_pc;
    if (es->frame->u.frame.resume_kind) {
        QelEvalState_StageDelivery(es, v);
    } else if (qel_stack_push_steal_fast(es->block, v) < 0) {
        *failed = true;
    }
    return true;
}

// Whether an enabled FINALLY lies between the SHIFT node and its prompt.
static bool finally_between(const QelDynNode *shift, const QelDynNode *prompt) {
    for (const QelDynNode *n = shift->parent; n && n != prompt; n = n->parent) {
        if (n->kind == QEL_DYN_FINALLY && n->u.finally_.enabled) return true;
    }
    return false;
}

// A transfer goal leaves the chain down to the invocation prompt, then
// routes `v` (stolen) to the invoker of the continuation it belongs to. The
// prompt travels in the instruction argument (the pc is already synced).
[[gnu::cold]] static QelOpResult pop_shift_route_goal(QelEvalState *es, void *prompt, PyObject *v) {
    QelXferGoal *goal = qel_xfer_goal_new(nullptr, static_cast<QelDynNode *>(prompt), v, QEL_DYN_NO_PC, nullptr, 0);
    Py_DECREF(v);
    if (!goal) QEL_EXIT_RAISE_SYNCED(es);
    goal->routes_to_invoker = 1;
    qel_xfer_goal_push(es, goal);
    QEL_EXIT_PROLOGUE(es);
}

extern "C" QelOpResult op_POP_SHIFT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *shift = es->dyn_top;
    if (!shift || shift->kind != QEL_DYN_SHIFT) {
        pop_shift_error(nullptr, "POP_SHIFT: top is not a shift node");
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    // A lazy continuation of this shift takes the nodes the value leaves
    // instead of a copy of them.
    if (shift->u.shift.lazy) {
        int taken = qel_continuation_hand_over(es, shift, v);
        if (taken > 0) [[likely]] {
            if (QelOp *next = qel_eval_op_at_pc(es)) QEL_DISPATCH_OP(es, next);
            if (es->code) QEL_DISPATCH_PC(es);
            QEL_EXIT_PROLOGUE(es);
        }
        if (taken < 0) QEL_EXIT_RAISE(es, insn);
    }
    QelDynNode *prompt = shift_prompt(shift);
    if (!prompt) {
        pop_shift_error(v, "POP_SHIFT: captured prompt instance not on chain");
        QEL_EXIT_RAISE(es, insn);
    }
    if (prompt->flags & QEL_DYNF_INVOCATION) {
        QelDynNode *delim = qel_cont_invocation_delim(prompt);
        if (!delim) {
            pop_shift_error(v, "POP_SHIFT: invocation prompt has no paired delim");
            QEL_EXIT_RAISE(es, insn);
        }
        // The regions between the shift and its prompt are left as at the
        // end of any shift body: a finally body among them runs first, so a
        // transfer goal leaves them (and, with a goal pending, drops those
        // whose waits it leaves) before the value goes to the invoker.
        if (es->goal || finally_between(shift, prompt)) QEL_TAIL_RETURN pop_shift_route_goal(es, prompt, v);
        // A lazy continuation of this shift takes the nodes the value
        // leaves instead of a copy of them.
        if (shift->u.shift.lazy) {
            int taken = qel_continuation_take_live_return(es, shift, delim, v);
            if (taken > 0) {
                if (es->code) QEL_DISPATCH_PC(es);
                QEL_EXIT_PROLOGUE(es);
            }
            if (taken < 0) QEL_EXIT_RAISE(es, insn);
        }
        QelOpResult r = qel_eval_route_delim_return(es, delim, v);
        if (r.kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);
        QEL_EXIT_RELAY(es, r);
    }
    if (prompt->u.prompt.pop_pc == QEL_DYN_NO_PC) {
        pop_shift_error(v, "POP_SHIFT: prompt has no recorded pop pc");
        QEL_EXIT_RAISE(es, insn);
    }
    bool failed;
    if (pop_shift_direct(es, shift, prompt, v, &failed)) {
        if (failed) QEL_EXIT_RAISE(es, insn);
        QEL_DISPATCH_PC(es);
    }
    QelXferGoal *goal = qel_xfer_goal_new(nullptr, prompt->parent, v, prompt->u.prompt.pop_pc + 1, nullptr, 0);
    Py_DECREF(v);
    if (!goal) QEL_EXIT_RAISE(es, insn);
    qel_xfer_goal_push(es, goal);
    QEL_EXIT_PROLOGUE(es);
}
