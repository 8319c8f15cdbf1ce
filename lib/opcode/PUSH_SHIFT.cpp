// PUSH_SHIFT id: captures the chain up to the matching prompt as a
// DelimitedContinuation and starts the shift body with it on the stack,
// under a SHIFT node naming the prompt.
#include <cstring>

#include "cont_ops.h"

// Makes `node` (any field unset) the chain top as a SHIFT node naming the
// prompt `prompt_node_id`, with an empty inline segment and the current
// namespace, setting the registers as the generic push sets them.
static inline void shift_link(QelEvalState *es, QelDynNode *node, uint32_t prompt_node_id) {
    qel_dyn_link_head(es, node, QEL_DYN_SHIFT, 0);
    memset(&node->u.shift, 0, sizeof(node->u.shift));
    node->u.shift.prompt_node_id = prompt_node_id;
    qel_dyn_link_tail(es, node);
}

// The SHIFT node's push when the free list is empty. 0 or -1.
[[gnu::cold]] static int shift_push_allocating(QelEvalState *es, uint32_t prompt_node_id) {
    return qel_dyn_push_shift(es, prompt_node_id);
}

// Wraps the record, pushes the SHIFT node and records it in the record.
// Returns the continuation object, or NULL with the error (the record freed).
static inline PyObject *shift_wrap(QelEvalState *es, QelContinuation *k) {
    PyObject *obj = qel_cont_wrap_delimited(es, k);
    if (!obj) [[unlikely]] {
        qel_continuation_free(k);
        return nullptr;
    }
    if (QelDynNode *node = qel_dynnode_take_cached()) [[likely]] {
        shift_link(es, node, k->live_prompt_node_id);
    } else if (shift_push_allocating(es, k->live_prompt_node_id) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    k->live_shift_node = es->dyn_top;
    k->live_shift_node_id = qel_dynnode_id(es->dyn_top);
    // A lazy capture is copied when this node leaves the chain.
    if (k->lazy_top) es->dyn_top->u.shift.lazy = k;
    return obj;
}

extern "C" QelOpResult op_PUSH_SHIFT(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    uint32_t id;
    if (!qel_cont_prompt_id(op->u.obj, "PUSH_SHIFT", &id)) QEL_EXIT_RAISE(es, insn);
    uint32_t resume_pc = qel_code_shift_resume_pc(es->code, es->acting_pc);
    if (resume_pc == 0xFFFF || resume_pc == QEL_NO_EXTENT) {
        PyErr_SetString(PyExc_RuntimeError, "PUSH_SHIFT: no SHIFT extent at pc");
        QEL_EXIT_RAISE(es, insn);
    }
    QelContinuation *k;
    if (qel_shift_capture(es, id, resume_pc, &k) < 0) QEL_EXIT_RAISE(es, insn);
    PyObject *obj = shift_wrap(es, k);
    if (!obj) QEL_EXIT_RAISE(es, insn);
    if (qel_stack_push_steal_fast(es->block, obj) < 0) QEL_EXIT_RAISE(es, insn);
    // The capture moves no pc: the shift body starts at the next instruction.
    QEL_DISPATCH_NEXT(es, insn);
}
