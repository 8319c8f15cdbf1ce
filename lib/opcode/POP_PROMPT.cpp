// POP_PROMPT: the end of a reset body. Its value goes to the enclosing block,
// or, when the body ran as part of an invoked continuation, back to the
// invoker as the result of its call of the continuation.
#include "cont_ops.h"

// The reset body ran inside an invoked continuation: its value is that
// invocation's result. The routing delimiter travels in `val`.
[[gnu::cold]] static QelOpResult pop_prompt_route(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *delim = reinterpret_cast<QelDynNode *>(val);
    PyObject *v = QelStack_PopRef(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    QelDynNode *top = es->dyn_top;
    if (top->kind == QEL_DYN_PROMPT && delim->u.delim.mode == QEL_DELIM_INPLACE && top->parent == delim &&
        delim->u.delim.node == delim &&
        delim->u.delim.frame && delim->u.delim.pc != QEL_DYN_NO_PC && !es->goal &&
        !(top->caps & (QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION))) {
        // The invocation prompt of an in-place invocation, right on its
        // marker: it comes off as the way back to the marker takes it off
        // (nothing to run, nothing to settle), and the marker puts the shift
        // body's slice back with the value on it.
        QelSegment *seg = top->stack;
        if (seg && es->block == &top->stack) {
            es->block = seg->back;
            if (!es->block) qel_dyn_resync_from(delim, nullptr, &es->block, nullptr);
        }
        if (delim->ns) es->namespace_ = delim->ns;
        else qel_dyn_resync_from(delim, nullptr, nullptr, &es->namespace_);
        es->dyn_top = delim;
        top->parent = nullptr;
        qel_dynnode_free(top);
        // A failure leaves with the registers the marker's finish left, as
        // the routed return's does.
        if (qel_dyn_finish_inplace_pop_return(es, delim, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
        if (es->code) QEL_DISPATCH_PC(es);
        QEL_EXIT_PROLOGUE(es);
    }
    if (delim->u.delim.frame && delim->u.delim.pc != QEL_DYN_NO_PC) {
        QelOpResult r = qel_eval_route_delim_return(es, delim, v);
        if (r.kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);
        QEL_EXIT_RELAY(es, r);
    }
    // The invoker was outside every frame: the value leaves the drive.
    if (es->dyn_top == delim && qel_dyn_pop_delim(es, delim) < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE(es, insn);
    }
    es->ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
    QEL_TAIL_RETURN qel_return_deliver(es, insn, v);
}

[[gnu::cold]] static QelOpResult pop_prompt_not_prompt(QelEvalState *es, void *insn, PyObject *val) {
    PyErr_SetString(PyExc_RuntimeError, "POP_PROMPT: top is not a prompt");
    QEL_EXIT_RAISE(es, insn);
}

extern "C" QelOpResult op_POP_PROMPT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top = es->dyn_top;
    if (!top) QEL_TAIL_RETURN pop_prompt_not_prompt(es, insn, nullptr);
    if ((top->flags & QEL_DYNF_INVOCATION) || top->kind != QEL_DYN_PROMPT) {
        QelDynNode *delim = top->kind == QEL_DYN_PROMPT ? qel_cont_invocation_delim(top) : qel_cont_find_routing_delim(top);
        if (delim) QEL_TAIL_RETURN pop_prompt_route(es, insn, reinterpret_cast<PyObject *>(delim));
    }
    if (top->kind != QEL_DYN_PROMPT) QEL_TAIL_RETURN pop_prompt_not_prompt(es, insn, nullptr);
    PyObject *v = QelStack_PopRef(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    if (qel_dyn_pop_prompt(es, top) < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE(es, insn);
    }
    if (QelStack_PUSH(es->block, v) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
