// The typed bodies of the constant and fast-slot operand sites: stack top op
// constant and stack top op fast variable (the result replaces the top, which
// is the one operand these bodies may rewrite), fast variable op constant and
// fast variable op fast variable (the result is pushed; nothing is rewritten,
// since the slots keep their values). One template per family and type; each
// operator is its own named body, stamped from the operator rows. A result
// that needs a new object goes into the object the next instruction's store
// lets go of instead, when nothing else holds it (el_store_target).
#include "eval/el_bodies.h"

// Replaces the stack top by res (stolen), releasing the old top. The cold
// form: the release may deallocate.
static inline void qel_elector_replace_top(QelEvalState *es, PyObject *res) {
    QelSegment *seg = *es->block;
    PyObject *old = seg->objs[seg->len - 1];
    seg->objs[seg->len - 1] = res;
    Py_DECREF(old);
}

// After the result was written into the store target (el_store_target):
// the stack top is dropped, the target (the top or another slot's value)
// staying in its slot, and the store that follows is done.
static inline QelOpResult el_top_stored(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = *es->block;
    if (!qel_release_unless_last(seg->objs[seg->len - 1])) [[unlikely]]
        QEL_TAIL_RETURN el_cold_drop_top_after_store(es, insn, nullptr);
    seg->len--;
    QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
}

// Boxes an int result (raw bits in val) to replace the stack top.
extern "C" [[gnu::cold]] QelOpResult el_top_int_box(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *res = PyLong_FromLongLong(el_ll_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    qel_elector_replace_top(es, res);
    QEL_DISPATCH_NEXT(es, insn);
}

// Boxes a float result (raw bits in val) to replace the stack top.
extern "C" [[gnu::cold]] QelOpResult el_top_float_box(QelEvalState *es, void *insn,
                                                       PyObject *val) {
    PyObject *res = PyFloat_FromDouble(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    qel_elector_replace_top(es, res);
    QEL_DISPATCH_NEXT(es, insn);
}

// Boxes an int result (raw bits in val) and pushes it.
extern "C" [[gnu::cold]] QelOpResult el_push_int_box(QelEvalState *es, void *insn,
                                                      PyObject *val) {
    PyObject *res = PyLong_FromLongLong(el_ll_bits(val));
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0)
        QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_DISPATCH_NEXT(es, insn);
}

// Boxes a float result (raw bits in val) and pushes it.
extern "C" [[gnu::cold]] QelOpResult el_push_float_box(QelEvalState *es, void *insn,
                                                        PyObject *val) {
    PyObject *res = PyFloat_FromDouble(el_d_bits(val));
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0)
        QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_DISPATCH_NEXT(es, insn);
}

// An int result (raw bits in val, not a shared small int) that the top could
// not carry: written into the store target when one fits, else boxed anew to
// replace the stack top.
extern "C" QelOpResult el_top_int_result(QelEvalState *es, void *insn, PyObject *val) {
    long long r = el_ll_bits(val);
    QelSegment *seg = *es->block;
    PyObject *t = el_store_target(es, insn, seg->objs[seg->len - 1], nullptr);
    if (!t || !el_long_carry(t, r)) QEL_TAIL_RETURN el_top_int_box(es, insn, val);
    QEL_TAIL_RETURN el_top_stored(es, insn, nullptr);
}

// The float form of el_top_int_result, a spare float (qel_spare_float_take)
// taking the place of a new one when there is one.
extern "C" QelOpResult el_top_float_result(QelEvalState *es, void *insn, PyObject *val) {
    QelSegment *seg = *es->block;
    PyObject **top = &seg->objs[seg->len - 1];
    PyObject *t = el_store_target(es, insn, *top, nullptr);
    if (t && PyFloat_CheckExact(t)) {
        reinterpret_cast<PyFloatObject *>(t)->ob_fval = el_d_bits(val);
        QEL_TAIL_RETURN el_top_stored(es, insn, nullptr);
    }
    PyObject *res = qel_spare_float_take(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_top_float_box(es, insn, val);
    PyObject *old = *top;
    *top = res;
    if (qel_release_unless_last(old)) QEL_DISPATCH_NEXT(es, insn);
    QEL_TAIL_RETURN el_cold_release_next(es, insn, old);
}

// An int result (raw bits in val, not a shared small int) of a fast-variable
// body: written into the store target when one fits (the slots' values are
// only read, so none is consumed; nothing is pushed and the store that
// follows is done), else boxed anew and pushed.
extern "C" QelOpResult el_push_int_result(QelEvalState *es, void *insn, PyObject *val) {
    long long r = el_ll_bits(val);
    PyObject *t = el_store_target(es, insn, nullptr, nullptr);
    if (!t || !el_long_carry(t, r)) QEL_TAIL_RETURN el_push_int_box(es, insn, val);
    QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
}

// The float form of el_push_int_result, a spare float taking the place of a
// new one when there is one and the segment has room.
extern "C" QelOpResult el_push_float_result(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *t = el_store_target(es, insn, nullptr, nullptr);
    if (t && PyFloat_CheckExact(t)) {
        reinterpret_cast<PyFloatObject *>(t)->ob_fval = el_d_bits(val);
        QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
    }
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (seg && seg->len < seg->max) [[likely]] {
        if (PyObject *res = qel_spare_float_take(el_d_bits(val))) {
            seg->objs[seg->len++] = res;
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN el_push_float_box(es, insn, val);
}

// The constant int operand: the value decoded at election when there is a
// slot, else decoded now (0 when it does not fit).
static inline int el_const_ll(const QelOp *op, PyObject *c, long long *out) {
    if (op->slot) {
        *out = op->slot->u.elector.index;
        return 1;
    }
    return qel_long_as_ll_digits(c, out);
}

// Stack top op right, ints. The right operand is the constant of field 1, or
// (RightFast) the fast variable of field 1. The top is the reuse candidate.
template <bool RightFast, QelElIntKernel K>
static inline QelOpResult el_top_int(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    QelSegment *seg = el_segment(es, 1);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(1));
    PyObject **top = &seg->objs[seg->len - 1];
    PyObject *a = *top;
    long long x, y;
    if constexpr (RightFast) {
        PyObject *b = el_fast_peek(es, row->f[1].imm);
        if (!b || !ElInt::is(a) || !ElInt::is(b)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
        if (!qel_long_as_ll_digits(a, &x) || !qel_long_as_ll_digits(b, &y)) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    } else {
        if (!ElInt::is(a)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
        if (!qel_long_as_ll_digits(a, &x) || !el_const_ll(op, row->f[1].obj, &y)) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    }
    long long r;
    double d;
    int k = K(x, y, &r, &d);
    if (!k) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (k == 2) QEL_TAIL_RETURN el_top_float_result(es, insn, el_bits_d(d));
    if (el_is_small(r)) {
        *top = el_small_int(r);
        if (qel_release_unless_last(a)) QEL_DISPATCH_NEXT(es, insn);
        QEL_TAIL_RETURN el_cold_release_next(es, insn, a);
    }
    if (qel_long_reusable(a, r)) {
        qel_long_write(a, r);
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN el_top_int_result(es, insn, el_bits_ll(r));
}

// Stack top op right, floats: the operands of kinds L and R (a float, or an
// int read as a double), the constant's value read from the object (its kind
// was checked at election). A float top that nothing else holds carries the
// result, unless the store that follows lets go of a float nothing else
// holds either: that one then takes the result and the top becomes a spare,
// so that the store releases nothing.
template <bool RightFast, QelElFloatKernel K, class L, class R>
static inline QelOpResult el_top_float(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    QelSegment *seg = el_segment(es, 1);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(1));
    PyObject **top = &seg->objs[seg->len - 1];
    PyObject *a = *top;
    PyObject *b;
    if constexpr (RightFast) {
        b = el_fast_peek(es, row->f[1].imm);
        if (!b || !L::is(a) || !R::is(b)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    } else {
        b = row->f[1].obj;
        if (!L::is(a)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    }
    double x, y, d;
    if (!L::as_d(a, &x) || !R::as_d(b, &y) || !K(x, y, &d)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (L::carries_float && Py_REFCNT(a) == 1) {
        if (qel_spare_float_room()) {
            PyObject *t = el_store_target(es, insn, a, nullptr);
            if (t && ElFloat::is(t)) {
                reinterpret_cast<PyFloatObject *>(t)->ob_fval = d;
                qel_spare_float_keep(a);
                seg->len--;
                QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
            }
        }
        reinterpret_cast<PyFloatObject *>(a)->ob_fval = d;
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN el_top_float_result(es, insn, el_bits_d(d));
}

// Fast variable (field 1) op right, ints, the result pushed. The right
// operand is the constant of field 2, or (RightFast) the fast variable of
// field 2. Nothing is offered for reuse.
template <bool RightFast, QelElIntKernel K>
static inline QelOpResult el_push_int(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    PyObject *a = el_fast_peek(es, row->f[1].imm);
    long long x, y;
    if constexpr (RightFast) {
        PyObject *b = el_fast_peek(es, row->f[2].imm);
        if (!a || !b || !ElInt::is(a) || !ElInt::is(b)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
        if (!qel_long_as_ll_digits(a, &x) || !qel_long_as_ll_digits(b, &y)) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    } else {
        if (!a || !ElInt::is(a)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
        if (!qel_long_as_ll_digits(a, &x) || !el_const_ll(op, row->f[2].obj, &y)) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    }
    long long r;
    double d;
    int k = K(x, y, &r, &d);
    if (!k) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (k == 2) QEL_TAIL_RETURN el_push_float_result(es, insn, el_bits_d(d));
    if (!el_is_small(r)) QEL_TAIL_RETURN el_push_int_result(es, insn, el_bits_ll(r));
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (seg && seg->len < seg->max) [[likely]] {
        seg->objs[seg->len++] = el_small_int(r);
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN el_cold_push_next(es, insn, el_small_int(r));
}

// Fast variable op right, floats (operand kinds L and R), the result a new
// float pushed.
template <bool RightFast, QelElFloatKernel K, class L, class R>
static inline QelOpResult el_push_float(QelEvalState *es, void *insn, PyObject *) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    PyObject *a = el_fast_peek(es, row->f[1].imm);
    PyObject *b;
    if constexpr (RightFast) {
        b = el_fast_peek(es, row->f[2].imm);
        if (!a || !b || !L::is(a) || !R::is(b)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    } else {
        b = row->f[2].obj;
        if (!a || !L::is(a)) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    }
    double x, y, d;
    if (!L::as_d(a, &x) || !R::as_d(b, &y) || !K(x, y, &d)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    QEL_TAIL_RETURN el_push_float_result(es, insn, el_bits_d(d));
}

// The named bodies: el_<family>_<type>_<operator>, the float ones for each
// operand kind pair (float, float_int, int_float).
#define QEL_EL_BODY(FAMILY, TYPE, TEMPLATE, ARGS, name)                                        \
    extern "C" QelOpResult el_##FAMILY##_##TYPE##_##name(QelEvalState *es, void *insn,        \
                                                         PyObject *val) {                      \
        QEL_TAIL_RETURN TEMPLATE<QEL_EL_UNPAREN ARGS>(es, insn, val);                          \
    }
#define QEL_EL_UNPAREN(...) __VA_ARGS__
#define QEL_EL_INT_BODIES(name, OP)                                                     \
    QEL_EL_BODY(operand_const, int, el_top_int, (false, el_ik_of_##name), name)         \
    QEL_EL_BODY(operand_fast, int, el_top_int, (true, el_ik_of_##name), name)           \
    QEL_EL_BODY(fast_operand_const, int, el_push_int, (false, el_ik_of_##name), name)   \
    QEL_EL_BODY(fast_operand_fast, int, el_push_int, (true, el_ik_of_##name), name)
#define QEL_EL_FLOAT_BODIES_OF(L, R, TYPE, name)                                              \
    QEL_EL_BODY(operand_const, TYPE, el_top_float, (false, qel_d_##name, L, R), name)         \
    QEL_EL_BODY(operand_fast, TYPE, el_top_float, (true, qel_d_##name, L, R), name)           \
    QEL_EL_BODY(fast_operand_const, TYPE, el_push_float, (false, qel_d_##name, L, R), name)   \
    QEL_EL_BODY(fast_operand_fast, TYPE, el_push_float, (true, qel_d_##name, L, R), name)
#define QEL_EL_FLOAT_BODIES(name, OP) QEL_EL_FLOAT_BODIES_OF(ElFloat, ElFloat, float, name)
#define QEL_EL_FLOAT_INT_BODIES(name, OP) QEL_EL_FLOAT_BODIES_OF(ElFloat, ElInt, float_int, name)
#define QEL_EL_INT_FLOAT_BODIES(name, OP) QEL_EL_FLOAT_BODIES_OF(ElInt, ElFloat, int_float, name)
QEL_EL_INT_OPS(QEL_EL_INT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_FLOAT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_FLOAT_INT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_INT_FLOAT_BODIES)

// The body tables, from the same rows.
#define QEL_EL_TABLE(TABLE, ROWS, FAMILY, TYPE)                                   \
    const QelElectorTable TABLE = [] {                                            \
        QelElectorTable t{};                                                      \
        ROWS(QEL_EL_ROW_##FAMILY##_##TYPE)                                        \
        return t;                                                                 \
    }();
#define QEL_EL_ROW_(FAMILY, TYPE, name, OP) t[QEL_OPERAND_##OP] = el_##FAMILY##_##TYPE##_##name;
#define QEL_EL_ROW_operand_const_int(name, OP) QEL_EL_ROW_(operand_const, int, name, OP)
#define QEL_EL_ROW_operand_fast_int(name, OP) QEL_EL_ROW_(operand_fast, int, name, OP)
#define QEL_EL_ROW_fast_operand_const_int(name, OP) QEL_EL_ROW_(fast_operand_const, int, name, OP)
#define QEL_EL_ROW_fast_operand_fast_int(name, OP) QEL_EL_ROW_(fast_operand_fast, int, name, OP)
#define QEL_EL_ROW_operand_const_float(name, OP) QEL_EL_ROW_(operand_const, float, name, OP)
#define QEL_EL_ROW_operand_fast_float(name, OP) QEL_EL_ROW_(operand_fast, float, name, OP)
#define QEL_EL_ROW_fast_operand_const_float(name, OP) QEL_EL_ROW_(fast_operand_const, float, name, OP)
#define QEL_EL_ROW_fast_operand_fast_float(name, OP) QEL_EL_ROW_(fast_operand_fast, float, name, OP)
#define QEL_EL_ROW_operand_const_float_int(name, OP) QEL_EL_ROW_(operand_const, float_int, name, OP)
#define QEL_EL_ROW_operand_fast_float_int(name, OP) QEL_EL_ROW_(operand_fast, float_int, name, OP)
#define QEL_EL_ROW_fast_operand_const_float_int(name, OP) \
    QEL_EL_ROW_(fast_operand_const, float_int, name, OP)
#define QEL_EL_ROW_fast_operand_fast_float_int(name, OP) \
    QEL_EL_ROW_(fast_operand_fast, float_int, name, OP)
#define QEL_EL_ROW_operand_const_int_float(name, OP) QEL_EL_ROW_(operand_const, int_float, name, OP)
#define QEL_EL_ROW_operand_fast_int_float(name, OP) QEL_EL_ROW_(operand_fast, int_float, name, OP)
#define QEL_EL_ROW_fast_operand_const_int_float(name, OP) \
    QEL_EL_ROW_(fast_operand_const, int_float, name, OP)
#define QEL_EL_ROW_fast_operand_fast_int_float(name, OP) \
    QEL_EL_ROW_(fast_operand_fast, int_float, name, OP)

QEL_EL_TABLE(qel_operand_const_int_bodies, QEL_EL_INT_OPS, operand_const, int)
QEL_EL_TABLE(qel_operand_fast_int_bodies, QEL_EL_INT_OPS, operand_fast, int)
QEL_EL_TABLE(qel_fast_operand_const_int_bodies, QEL_EL_INT_OPS, fast_operand_const, int)
QEL_EL_TABLE(qel_fast_operand_fast_int_bodies, QEL_EL_INT_OPS, fast_operand_fast, int)
#define QEL_EL_FLOAT_TABLES(L, R, TYPE)                                                            \
    QEL_EL_TABLE(qel_operand_const_##TYPE##_bodies, QEL_EL_FLOAT_OPS, operand_const, TYPE)         \
    QEL_EL_TABLE(qel_operand_fast_##TYPE##_bodies, QEL_EL_FLOAT_OPS, operand_fast, TYPE)           \
    QEL_EL_TABLE(qel_fast_operand_const_##TYPE##_bodies, QEL_EL_FLOAT_OPS, fast_operand_const, TYPE) \
    QEL_EL_TABLE(qel_fast_operand_fast_##TYPE##_bodies, QEL_EL_FLOAT_OPS, fast_operand_fast, TYPE)
QEL_EL_FLOAT_KINDS(QEL_EL_FLOAT_TABLES)
