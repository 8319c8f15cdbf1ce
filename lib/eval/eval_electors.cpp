#include "eval/eval_electors.h"

#include "namespace.h"
#include "stack.h"
#include "operator.h"

// Installs `body` in the instruction's slot (fresh counters) and returns it.
static QelThreadFn elector_install(QelOp *op, QelThreadFn body) {
    if (op->slot) {
        *op->slot = QelCacheSlot{};
        op->slot->kind = QEL_CACHE_ELECTOR;
        op->slot->u.elector.fn = body;
    }
    return body;
}

QelThreadFn el_check_compare_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_check_compare_generic);
}
QelThreadFn el_object_compare_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_object_compare_generic);
}
QelThreadFn el_object_operand_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_object_operand_generic);
}
QelThreadFn el_object_inplace_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_object_inplace_generic);
}
QelThreadFn el_object_operand_const_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_object_operand_const_generic);
}
QelThreadFn el_fast_operand_const_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_fast_operand_const_generic);
}
QelThreadFn el_object_operand_fast_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_object_operand_fast_generic);
}
QelThreadFn el_fast_operand_fast_elect(QelEvalState *, QelOp *op) {
    return elector_install(op, el_fast_operand_fast_generic);
}

[[gnu::cold]] static void elector_count_error(const char *opname) {
    PyErr_Format(PyExc_TypeError, "%s requires at least 2 elements", opname);
}

// CHECK_COMPARE (compare kind, count n, label): the top n values compared as
// a chain are dropped; the branch is taken when the comparison does not hold.
extern "C" QelOpResult el_check_compare_generic(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    size_t n = row->f[1].imm;
    if (n < 2) {
        elector_count_error("CHECK_COMPARE");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject **vals = qel_stack_tail_ptr_fast(*es->block, n);
    if (!vals) QEL_EXIT_RAISE_SYNCED(es);
    int holds = qel_compare_chain((int)row->f[0].imm, vals, (Py_ssize_t)n);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    if (holds < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (holds) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, row->f[2].target);
}

// The reduction of the counted opcodes (operator or kind in the high byte of
// arg, count in the low byte): the top n values are replaced by the result.
template <PyObject *(*Reduce)(int, PyObject *const *, Py_ssize_t), bool Compare>
static QelOpResult elector_reduce(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    size_t n = op->arg & 0xFFu;
    PyObject **vals = nullptr;
    PyObject *res;
    if (Compare && n < 2) {
        elector_count_error("OBJECT_COMPARE");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (n) {
        vals = qel_stack_tail_ptr_fast(*es->block, n);
        if (!vals) QEL_EXIT_RAISE_SYNCED(es);
    }
    res = Reduce((int)(op->arg >> 8), vals, (Py_ssize_t)n);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_object_compare_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_reduce<qel_compare_reduce, true>(es, insn, val);
}
extern "C" QelOpResult el_object_operand_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_reduce<qel_operand_reduce, false>(es, insn, val);
}
extern "C" QelOpResult el_object_inplace_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_reduce<qel_inplace_reduce, false>(es, insn, val);
}

// x op c and x op s (x on top, replaced by the result; it stays on failure).
// Two exact ints or floats go straight to the operator's kernel, with the
// stack's value offered for rewriting when the stack holds its only
// reference; nothing there runs host code, so the pc stays stale.
template <bool Fast>
static QelOpResult elector_object_operand(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *peeked = Fast ? qel_ns_fast_peek(qel_ns_cast(es->namespace_), row->f[1].imm)
                            : row->f[1].obj;
    if (seg && seg->len && peeked) {
        PyObject **top = &seg->objs[seg->len - 1];
        PyObject *res;
        int rc = qel_el_num_kernel((int)row->f[0].imm, *top, peeked, *top, &res);
        if (rc < 0) QEL_EXIT_RAISE(es, insn);
        if (rc > 0) {
            if (res != *top) Py_SETREF(*top, res);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    qel_eval_sync_pc(es, insn);
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = Fast ? qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[1].imm)
                           : Py_NewRef(row->f[1].obj);
    if (!right) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *pair[2] = {*top, right};
    PyObject *res = qel_operand_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(right);
    if (!res) QEL_EXIT_RAISE_SYNCED(es);
    (void)qel_stack_drop_noerr_fast(es->block, 1);
    if (qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_object_operand_const_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_object_operand<false>(es, insn, val);
}
extern "C" QelOpResult el_object_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_object_operand<true>(es, insn, val);
}

// s op c and s1 op s2 (fast slots and a constant; the result is pushed).
// Two exact ints or floats go straight to the operator's kernel on the
// borrowed slot values (neither may be rewritten: the slots hold them).
template <bool RightFast>
static QelOpResult elector_fast_operand(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *a = qel_ns_fast_peek(ns, row->f[1].imm);
    PyObject *b = RightFast ? qel_ns_fast_peek(ns, row->f[2].imm) : row->f[2].obj;
    if (a && b) {
        PyObject *res;
        int rc = qel_el_num_kernel((int)row->f[0].imm, a, b, nullptr, &res);
        if (rc < 0) QEL_EXIT_RAISE(es, insn);
        if (rc > 0) {
            if (qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE(es, insn);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    qel_eval_sync_pc(es, insn);
    PyObject *left = qel_ns_fast_deref(ns, row->f[1].imm);
    if (!left) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = RightFast ? qel_ns_fast_deref(ns, row->f[2].imm) : Py_NewRef(row->f[2].obj);
    if (!right) {
        Py_DECREF(left);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *pair[2] = {left, right};
    PyObject *res = qel_operand_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(left);
    Py_DECREF(right);
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_fast_operand_const_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_fast_operand<false>(es, insn, val);
}
extern "C" QelOpResult el_fast_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN elector_fast_operand<true>(es, insn, val);
}
