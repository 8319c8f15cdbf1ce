// The typed bodies of the comparison sites: an ordering (LT .. GE) of two
// exact ints decoded from their digits, of two exact floats, or of two exact
// str (qel_str_compare), over the two top values. CHECK_COMPARE pops both
// and branches, OBJECT_COMPARE puts the host's True or False in their place.
// A declining int body (an int beyond 63 bits) hands the run to the site's
// generic body.
#include "eval/el_bodies.h"

// Pops the two top values (the top first) and branches on val: the next
// instruction when it is non-null, else the target of field 2.
extern "C" [[gnu::cold]] QelOpResult el_check_compare_drop_cold(QelEvalState *es, void *insn,
                                                                 PyObject *val) {
    (void)qel_stack_drop_noerr_fast(es->block, 2);
    if (val) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, static_cast<QelOp *>(insn)->u.row->f[2].target);
}

// The pops and the branch of CHECK_COMPARE.
// val is non-null when the comparison holds.
static inline QelOpResult el_check_compare_finish(QelEvalState *es, void *insn, PyObject *val) {
    QelSegment *seg = *es->block;
    bool holds = val != nullptr;
    PyObject *a = seg->objs[seg->len - 2], *b = seg->objs[seg->len - 1];
    if (!el_can_unref2(a, b)) [[unlikely]]
        QEL_TAIL_RETURN el_check_compare_drop_cold(es, insn, holds ? Py_True : nullptr);
    seg->len -= 2;
    qel_release_known_safe(b);
    qel_release_known_safe(a);
    if (holds) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, static_cast<QelOp *>(insn)->u.row->f[2].target);
}

// The bool of OBJECT_COMPARE in place of the two top values.
// val is the bool.
static inline QelOpResult el_object_compare_finish(QelEvalState *es, void *insn, PyObject *val) {
    QelSegment *seg = *es->block;
    PyObject *res = val;
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *a = p[0], *b = p[1];
    if (!el_can_unref2(a, b)) [[unlikely]]
        QEL_TAIL_RETURN el_cold_replace2_next(es, insn, res);
    p[0] = res;
    seg->len--;
    qel_release_known_safe(b);
    qel_release_known_safe(a);
    QEL_DISPATCH_NEXT(es, insn);
}

// The comparison kind of each site.
static inline int el_compare_kind(const QelOp *op, bool check) {
    return check ? (int)op->u.row->f[0].imm : (int)(op->arg >> 8);
}

// Two exact ints; ints beyond 63 bits decline to the site's generic body.
template <bool Check>
static inline QelOpResult el_compare_int(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject *a = seg->objs[seg->len - 2], *b = seg->objs[seg->len - 1];
    if (!ElInt::is(a) || !ElInt::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    long long x, y;
    if (!qel_long_as_ll_digits(a, &x) || !qel_long_as_ll_digits(b, &y)) [[unlikely]] {
        if constexpr (Check) QEL_TAIL_RETURN el_check_compare_generic(es, insn, nullptr);
        QEL_TAIL_RETURN el_object_compare_generic(es, insn, nullptr);
    }
    int holds = qel_ll_compare(el_compare_kind(static_cast<QelOp *>(insn), Check), x, y);
    if constexpr (Check) QEL_TAIL_RETURN el_check_compare_finish(es, insn, holds ? Py_True : nullptr);
    QEL_TAIL_RETURN el_object_compare_finish(es, insn, holds ? Py_True : Py_False);
}

// Two exact floats, compared as doubles (a NaN makes all but NE false).
template <bool Check>
static inline QelOpResult el_compare_float(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject *a = seg->objs[seg->len - 2], *b = seg->objs[seg->len - 1];
    if (!ElFloat::is(a) || !ElFloat::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    int holds = qel_double_compare(el_compare_kind(static_cast<QelOp *>(insn), Check),
                                   PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
    if constexpr (Check) QEL_TAIL_RETURN el_check_compare_finish(es, insn, holds ? Py_True : nullptr);
    QEL_TAIL_RETURN el_object_compare_finish(es, insn, holds ? Py_True : Py_False);
}

// Two exact str; a str subclass, which may compare its own way, misses.
template <bool Check>
static inline QelOpResult el_compare_str(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject *a = seg->objs[seg->len - 2], *b = seg->objs[seg->len - 1];
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    int holds = qel_str_compare(el_compare_kind(static_cast<QelOp *>(insn), Check), a, b);
    if constexpr (Check) QEL_TAIL_RETURN el_check_compare_finish(es, insn, holds ? Py_True : nullptr);
    QEL_TAIL_RETURN el_object_compare_finish(es, insn, holds ? Py_True : Py_False);
}

extern "C" QelOpResult el_check_compare_int(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_int<true>(es, insn, val);
}
extern "C" QelOpResult el_check_compare_float(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_float<true>(es, insn, val);
}
extern "C" QelOpResult el_object_compare_int(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_int<false>(es, insn, val);
}
extern "C" QelOpResult el_object_compare_float(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_float<false>(es, insn, val);
}
extern "C" QelOpResult el_check_compare_str(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_str<true>(es, insn, val);
}
extern "C" QelOpResult el_object_compare_str(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_compare_str<false>(es, insn, val);
}
