// FAST_INPLACE_CONST: slot op= constant (operator, slot, constant).
#include "opcode/access.h"

#include "eval/eval_electors.h"
#include "operator.h"

// The general case: any operands, through the in-place fold.
[[gnu::noinline]] static QelOpResult inplace_const_generic(QelEvalState *es, void *insn,
                                                           PyObject *val) {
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

// Exact ints or floats with a value the slot holds in place (a raw slot or
// a plain Ref): the kernel runs on the borrowed value and the result
// replaces it; else the in-place fold.
[[gnu::noinline]] static QelOpResult inplace_const_kernel(QelEvalState *es, void *insn,
                                                          PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t index = row->f[1].imm;
    int elsewhere;
    PyObject *cur = qel_ns_fast_peek_home(ns, index, &elsewhere);
    if (cur && !elsewhere) {
        PyObject *res;
        int rc = qel_el_num_kernel((int)row->f[0].imm, cur, row->f[2].obj, cur, &res);
        if (rc > 0) {
            if (res != cur) (void)qel_ns_fast_store_steal(ns, index, res);
            QEL_DISPATCH_NEXT(es, insn);
        }
        if (rc < 0) QEL_EXIT_RAISE(es, insn);
    }
    QEL_TAIL_RETURN inplace_const_generic(es, insn, val);
}

// A counting or accumulating update of a value only the slot holds is
// written into that very object, without a call or an allocation. Nothing
// here runs host code or reads the pc, so the pc is synced only on the way to
// the general paths or an exit.
extern "C" QelOpResult op_FAST_INPLACE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    int elsewhere;
    PyObject *cur = qel_ns_fast_peek_home(qel_ns_cast(es->namespace_), row->f[1].imm, &elsewhere);
    if (cur && !elsewhere && qel_el_num_rewrite((int)row->f[0].imm, cur, row->f[2].obj)) {
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN inplace_const_kernel(es, insn, val);
}
