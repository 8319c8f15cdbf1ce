// FAST_INPLACE_CONST: slot op= constant (operator, slot, constant).
#include "opcode/access.h"

#include "operator.h"

extern "C" QelOpResult op_FAST_INPLACE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t index = row->f[1].imm;
    PyObject *cur = qel_ns_fast_deref(ns, index);
    if (!cur) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *pair[2] = {cur, row->f[2].obj};
    PyObject *res = qel_inplace_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(cur);
    if (!res || qel_ns_fast_store_steal(ns, index, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
