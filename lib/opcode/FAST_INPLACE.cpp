// FAST_INPLACE: slot op= the value popped from the stack (operator in field
// 0, slot in field 1). The right operand stays when the slot cannot be read.
#include "opcode/access.h"

#include "operator.h"

extern "C" QelOpResult op_FAST_INPLACE(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t index = row->f[1].imm;
    PyObject *cur = qel_ns_fast_deref(ns, index);
    if (!cur) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = qel_stack_pop_ref_fast(es->block);
    if (!right) {
        Py_DECREF(cur);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *pair[2] = {cur, right};
    PyObject *res = qel_inplace_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(cur);
    Py_DECREF(right);
    if (!res || qel_ns_fast_store_steal(ns, index, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
