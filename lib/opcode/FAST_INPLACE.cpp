// FAST_INPLACE: slot op= the value popped from the stack (operator in field
// 0, slot in field 1). The right operand stays when the slot cannot be read.
#include "opcode/access.h"

#include "eval/eval_electors.h"
#include "operator.h"

// The general case: any operands, through the in-place fold.
[[gnu::noinline]] static QelOpResult inplace_generic(QelEvalState *es, void *insn,
                                                     PyObject *val) {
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

// Exact ints or floats, the slot's value living in place (a raw slot or a
// plain Ref) and the right operand on the top segment: the kernel runs on
// borrowed operands and may rewrite the slot's value when the slot holds its
// only reference. Releasing an exact int or float runs no host code.
[[gnu::noinline]] static QelOpResult inplace_kernel(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    QelSegment *seg = es->block ? *es->block : nullptr;
    uint32_t index = row->f[1].imm;
    int elsewhere;
    PyObject *cur = qel_ns_fast_peek_home(ns, index, &elsewhere);
    if (cur && !elsewhere && seg && seg->len) {
        PyObject *right = seg->objs[seg->len - 1];
        PyObject *res;
        int rc = qel_el_num_kernel((int)row->f[0].imm, cur, right, cur, &res);
        if (rc != 0) {
            // The right operand is consumed either way, as by the fold.
            seg->len--;
            Py_DECREF(right);
            if (rc < 0) QEL_EXIT_RAISE(es, insn);
            if (res != cur) (void)qel_ns_fast_store_steal(ns, index, res);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN inplace_generic(es, insn, val);
}

// The update of a value only the slot holds by a right operand that
// something else still holds too (an item just loaded from a list, say) is
// written into the slot's object without a call or an allocation; the pc
// stays stale since nothing here runs host code.
extern "C" QelOpResult op_FAST_INPLACE(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    QelSegment *seg = es->block ? *es->block : nullptr;
    int elsewhere;
    PyObject *cur = qel_ns_fast_peek_home(qel_ns_cast(es->namespace_), row->f[1].imm, &elsewhere);
    if (cur && !elsewhere && seg && seg->len) {
        PyObject *right = seg->objs[seg->len - 1];
        if (Py_REFCNT(right) > 1 && qel_el_num_rewrite((int)row->f[0].imm, cur, right)) {
            seg->len--;
            Py_DECREF(right);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN inplace_kernel(es, insn, val);
}
