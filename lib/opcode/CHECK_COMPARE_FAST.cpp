// CHECK_COMPARE_FAST compares two operands, each a fast slot's value or (by
// the CMPSRC bits 0x10 and 0x20) a constant; it continues when the comparison
// holds and jumps to the field-3 target when it does not. Identity tests and
// orderings of two ints that fit in 64 bits, two floats or two exact str are
// decided on borrowed peeks; an ordering whose left operand is an instance of a class
// with a compiled method for it runs that method in this drive; everything
// else reads both operands and runs the generic comparison.
#include "opcode/branch.h"

#include "eval/el_special.h"

// The operand of field `i`, borrowed, or NULL when it cannot be peeked.
static inline PyObject *compare_peek(QelEvalState *es, QelExtra *row, uint32_t src, int i) {
    if (src & (i == 1 ? 0x10u : 0x20u)) return row->f[i].obj;
    return qel_ns_fast_peek(qel_ns_cast(es->namespace_), row->f[i].imm);
}

// The operand of field `i` as a new reference, or NULL with an exception.
static inline PyObject *compare_read(QelEvalState *es, QelExtra *row, uint32_t src, int i) {
    if (src & (i == 1 ? 0x10u : 0x20u)) return Py_NewRef(row->f[i].obj);
    return qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[i].imm);
}

// 1 or 0 when the peeked pair decides the comparison directly, -2 when the
// generic comparison must run.
static inline int compare_peeked(uint32_t kind, PyObject *a, PyObject *b) {
    if (kind == QEL_COMPARE_IS) return a == b;
    if (kind == QEL_COMPARE_IS_NOT) return a != b;
    if (kind > QEL_COMPARE_GE) return -2;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        // Wider ints that still fit in 64 bits are compared as such; the
        // conversion of an exact int cannot fail or run code.
        int overflow_a = 0, overflow_b = 0;
        long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
        long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
        if (overflow_a || overflow_b) return -2;
        return qel_ll_compare((int)kind, x, y);
    }
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        return qel_double_compare((int)kind, PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
    }
    return -2;
}

// The generic comparison on new references to both operands.
[[gnu::cold]] static int compare_slow(QelEvalState *es, QelExtra *row, uint32_t src) {
    PyObject *left = compare_read(es, row, src, 1);
    if (!left) return -1;
    PyObject *right = compare_read(es, row, src, 2);
    if (!right) {
        Py_DECREF(left);
        return -1;
    }
    PyObject *args[2] = {left, right};
    int holds = qel_compare_chain((int)(src & 0x0F), args, 2);
    Py_DECREF(left);
    Py_DECREF(right);
    return holds;
}

// Every case but two compact ints: identity tests, wider ints and floats on
// borrowed peeks, anything else through the generic comparison.
[[gnu::noinline]] static QelOpResult compare_general(QelEvalState *es, void *insn,
                                                     PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    uint32_t src = row->f[0].imm;
    uint32_t kind = src & 0x0F;
    int holds = -2;
    if (kind <= QEL_COMPARE_IS_NOT) {
        PyObject *a = compare_peek(es, row, src, 1);
        PyObject *b = a ? compare_peek(es, row, src, 2) : nullptr;
        if (b) holds = compare_peeked(kind, a, b);
    }
    if (holds == -2) holds = compare_slow(es, row, src);
    if (holds < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (holds) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, row->f[3].target);
}

// An ordering whose left operand is an instance of a class with a compiled
// method for it: the method runs in this drive (el_special.h), the two
// operands held on the stack while it runs. Anything else is the general
// comparison's.
[[gnu::noinline]] static QelOpResult compare_instance(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    uint32_t src = row->f[0].imm;
    uint32_t kind = src & 0x0F;
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (kind <= QEL_COMPARE_GE && seg && seg->max - seg->len >= 2) {
        PyObject *a = compare_peek(es, row, src, 1);
        PyObject *b = a ? compare_peek(es, row, src, 2) : nullptr;
        PyObject *t = b && PyType_HasFeature(Py_TYPE(a), Py_TPFLAGS_HEAPTYPE)
                          ? qel_special_compare_admit(es, a, b, (int)kind)
                          : nullptr;
        if (t) {
            seg->objs[seg->len++] = Py_NewRef(a);
            seg->objs[seg->len++] = Py_NewRef(b);
            QEL_TAIL_RETURN qel_special_call(es, insn, t);
        }
    }
    QEL_TAIL_RETURN compare_general(es, insn, val);
}

// The loop-test case, an ordering of two compact ints, and the scanner's
// case, an ordering of two exact str, are decided here without a host call;
// they run no host code, so the pc is left stale.
extern "C" QelOpResult op_CHECK_COMPARE_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    uint32_t src = row->f[0].imm;
    uint32_t kind = src & 0x0F;
    if (kind <= QEL_COMPARE_GE) {
        PyObject *a = compare_peek(es, row, src, 1);
        PyObject *b = a ? compare_peek(es, row, src, 2) : nullptr;
        if (b && PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
            PyLongObject *la = reinterpret_cast<PyLongObject *>(a);
            PyLongObject *lb = reinterpret_cast<PyLongObject *>(b);
            if (PyUnstable_Long_IsCompact(la) && PyUnstable_Long_IsCompact(lb)) {
                if (qel_ll_compare((int)kind, PyUnstable_Long_CompactValue(la),
                                   PyUnstable_Long_CompactValue(lb))) {
                    QEL_DISPATCH_NEXT(es, insn);
                }
                QEL_DISPATCH_OP(es, row->f[3].target);
            }
        }
        if (b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
            if (qel_str_compare((int)kind, a, b)) QEL_DISPATCH_NEXT(es, insn);
            QEL_DISPATCH_OP(es, row->f[3].target);
        }
    }
    QEL_TAIL_RETURN compare_instance(es, insn, val);
}
