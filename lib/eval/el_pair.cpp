// The typed bodies of OBJECT_OPERAND and OBJECT_INPLACE over stack values:
// the pair bodies (two ints, two floats, or a float and an int; the left,
// then the right operand may carry the result), the folds (three or more
// values combined left to right in machine arithmetic, all or nothing; the
// first value may carry the result) and the str bodies (append of two,
// one-pass join of more). Both sites install the same bodies; they differ
// only in their generic bodies. A pair result that no operand can carry goes
// into the object the next instruction's store lets go of, when nothing else
// holds it (el_store_target), so that `x = x + 1` and `t = x * x` as a
// simple compiler emits them allocate nothing.
#include "eval/el_bodies.h"
#include "opcode/handlers.h"

// Rewrites the two top values p[0] (left) and p[1] (right) for the result
// res, a new reference unless it is one of the operands' own objects:
// left's object keeps its slot and the right is dropped; right's object
// moves down and the left is dropped; anything else takes the left slot and
// both are dropped, the right first.
static inline QelOpResult el_pair_settle(QelEvalState *es, void *insn, PyObject *res) {
    QelSegment *seg = *es->block;
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *a = p[0], *b = p[1];
    if (res == a) {
        if (!qel_release_unless_last(b)) [[unlikely]]
            QEL_TAIL_RETURN el_cold_drop_top_next(es, insn, nullptr);
        seg->len--;
        QEL_DISPATCH_NEXT(es, insn);
    }
    if (res == b) {
        p[0] = b;
        seg->len--;
        if (!qel_release_unless_last(a)) [[unlikely]]
            QEL_TAIL_RETURN el_cold_release_next(es, insn, a);
        QEL_DISPATCH_NEXT(es, insn);
    }
    // One object in both places gives up two references at once.
    if (!el_can_unref2(a, b)) [[unlikely]]
        QEL_TAIL_RETURN el_cold_replace2_next(es, insn, res);
    p[0] = res;
    seg->len--;
    qel_release_known_safe(b);
    qel_release_known_safe(a);
    QEL_DISPATCH_NEXT(es, insn);
}

// After the result was written into the store target (el_store_target):
// the two stack values are dropped, the target (one of them or neither)
// staying in its slot, and the store that follows is done.
static inline QelOpResult el_pair_stored(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = *es->block;
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *a = p[0], *b = p[1];
    if (!el_can_unref2(a, b)) [[unlikely]]
        QEL_TAIL_RETURN el_cold_drop2_after_store(es, insn, nullptr);
    seg->len -= 2;
    qel_release_known_safe(b);
    qel_release_known_safe(a);
    QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
}

// Boxes an int result (raw bits in val) and puts it in place of the two top
// values. The stack is untouched when the allocation fails.
extern "C" [[gnu::cold]] QelOpResult el_pair_int_box(QelEvalState *es, void *insn,
                                                      PyObject *val) {
    PyObject *res = PyLong_FromLongLong(el_ll_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_cold_replace2_next(es, insn, res);
}

// The float form of el_pair_int_box.
extern "C" [[gnu::cold]] QelOpResult el_pair_float_box(QelEvalState *es, void *insn,
                                                        PyObject *val) {
    PyObject *res = PyFloat_FromDouble(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_cold_replace2_next(es, insn, res);
}

// An int result (raw bits in val, not a shared small int) that no operand
// could carry: written into the store target when there is one that fits,
// else boxed anew. No call, so the store-target path keeps its registers.
extern "C" QelOpResult el_pair_int_result(QelEvalState *es, void *insn, PyObject *val) {
    long long r = el_ll_bits(val);
    QelSegment *seg = *es->block;
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *t = el_store_target(es, insn, p[0], p[1]);
    if (!t || !el_long_carry(t, r)) QEL_TAIL_RETURN el_pair_int_box(es, insn, val);
    QEL_TAIL_RETURN el_pair_stored(es, insn, nullptr);
}

// The float form of el_pair_int_result, a spare float (qel_spare_float_take)
// taking the place of a new one when there is one.
extern "C" QelOpResult el_pair_float_result(QelEvalState *es, void *insn, PyObject *val) {
    QelSegment *seg = *es->block;
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *t = el_store_target(es, insn, p[0], p[1]);
    if (t && PyFloat_CheckExact(t)) {
        reinterpret_cast<PyFloatObject *>(t)->ob_fval = el_d_bits(val);
        QEL_TAIL_RETURN el_pair_stored(es, insn, nullptr);
    }
    PyObject *res = qel_spare_float_take(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_pair_float_box(es, insn, val);
    QEL_TAIL_RETURN el_pair_settle(es, insn, res);
}

// Two exact ints: left op right, the left then the right operand offered for
// the result.
template <QelElIntKernel K>
static inline QelOpResult el_pair_int(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *a = p[0], *b = p[1];
    if (!ElInt::is(a) || !ElInt::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    long long x, y, r;
    double d;
    if (!qel_long_as_ll_digits(a, &x) || !qel_long_as_ll_digits(b, &y)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    int k = K(x, y, &r, &d);
    if (!k) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (k == 2) QEL_TAIL_RETURN el_pair_float_result(es, insn, el_bits_d(d));
    PyObject *res;
    if (el_is_small(r)) {
        res = el_small_int(r);
    } else if (qel_long_reusable(a, r)) {
        qel_long_write(a, r);
        res = a;
    } else if (qel_long_reusable(b, r)) {
        qel_long_write(b, r);
        res = b;
    } else {
        QEL_TAIL_RETURN el_pair_int_result(es, insn, el_bits_ll(r));
    }
    QEL_TAIL_RETURN el_pair_settle(es, insn, res);
}

// Two floats, or a float and an int read as a double (operand kinds L and
// R): left op right, the left then the right operand offered when it is a
// float.
template <QelElFloatKernel K, class L, class R>
static inline QelOpResult el_pair_float(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *a = p[0], *b = p[1];
    if (!L::is(a) || !R::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    double x, y, d;
    if (!L::as_d(a, &x) || !R::as_d(b, &y) || !K(x, y, &d)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    PyObject *res;
    if (L::carries_float && Py_REFCNT(a) == 1) {
        res = a;
    } else if (R::carries_float && Py_REFCNT(b) == 1) {
        res = b;
    } else {
        QEL_TAIL_RETURN el_pair_float_result(es, insn, el_bits_d(d));
    }
    reinterpret_cast<PyFloatObject *>(res)->ob_fval = d;
    if (res == a && R::carries_float && Py_REFCNT(b) == 1 && qel_spare_float_room()) {
        // The right float, consumed, becomes a spare instead of being released.
        qel_spare_float_keep(b);
        seg->len--;
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN el_pair_settle(es, insn, res);
}

// The fast slot that the instruction after insn overwrites with the result,
// when that slot is raw and holds the left operand, whose only other
// reference is the stack's: -1 otherwise. The next instruction must be
// dispatched straight to the FAST_STORE handler, so that nothing runs between
// the append and the store that could see the slot emptied meanwhile.
static inline Py_ssize_t str_add_target_slot(QelEvalState *es, void *insn, PyObject *left) {
    if (Py_REFCNT(left) != 2) return -1;
    QelOp *next = qel_op_next(insn);
    if (next->fn != op_FAST_STORE) return -1;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    Py_ssize_t k = next->arg;
    if (!qel_ns_is_raw(ns, k) || ns->fast[k] != left) return -1;
    return k;
}

// Two exact strs: the append, handed the stack's own reference to the left
// string (extended in place when nothing else holds it). As the host does for
// `s = s + w` and `s += w`, when the next instruction stores the result into
// the raw slot that is the left string's only other holder, the slot lets go
// of it first, so that the string is extended in place and building a string
// by appends stays linear. On failure both values stay on the stack, released
// by the unwind, and the slot gets its string back.
extern "C" QelOpResult el_pair_str_add(QelEvalState *es, void *insn, PyObject *) {
    QelSegment *seg = el_segment(es, 2);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(2));
    PyObject **p = &seg->objs[seg->len - 2];
    PyObject *left = p[0], *right = p[1];
    if (!PyUnicode_CheckExact(left) || !PyUnicode_CheckExact(right)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    Py_ssize_t k = str_add_target_slot(es, insn, left);
    QelNamespace *ns = nullptr;
    if (k >= 0) {
        // The slot's reference is handed to the stack's: the FAST_STORE that
        // follows finds the slot empty and stores the result without a release.
        ns = qel_ns_cast(es->namespace_);
        ns->fast[k] = nullptr;
        Py_SET_REFCNT(left, 1);
    }
    if (str_fast_append(&left, right) < 0) {
        if (ns) ns->fast[k] = Py_NewRef(p[0]);
        QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    }
    qel_stack_settle2_fast(es->block, left);
    QEL_DISPATCH_NEXT(es, insn);
}

// ---- Folds -------------------------------------------------------------------

// Puts a fold's result res in place of the n top values: x1's own object
// keeps its slot and the values above it are dropped; anything else (a new
// reference) replaces all n. The cold form, for releases that may
// deallocate; n is the count of the instruction's argument.
extern "C" [[gnu::cold]] QelOpResult el_fold_settle_cold(QelEvalState *es, void *insn,
                                                          PyObject *val) {
    size_t n = static_cast<QelOp *>(insn)->arg & 0xFFu;
    QelSegment *seg = *es->block;
    if (val == seg->objs[seg->len - n]) {
        (void)qel_stack_drop_noerr_fast(es->block, n - 1);
    } else {
        (void)qel_stack_drop_noerr_fast(es->block, n);
        seg->objs[seg->len++] = val;
    }
    QEL_DISPATCH_NEXT(es, insn);
}

// The inline form of el_fold_settle_cold, when no release can deallocate.
static inline QelOpResult el_fold_settle(QelEvalState *es, void *insn, PyObject *res) {
    QelSegment *seg = *es->block;
    size_t n = static_cast<QelOp *>(insn)->arg & 0xFFu;
    PyObject **v = &seg->objs[seg->len - n];
    size_t from = res == v[0] ? 1 : 0;
    // Each release is tested just before it is made, so an object met
    // several times is never dropped below its last reference here; on the
    // first that could deallocate, the releases made so far are undone and
    // the cold form settles everything.
    for (size_t i = n; i-- > from;) {
        if (!qel_release_is_safe(v[i])) [[unlikely]] {
            for (size_t j = i + 1; j < n; j++) Py_SET_REFCNT(v[j], Py_REFCNT(v[j]) + 1);
            QEL_TAIL_RETURN el_fold_settle_cold(es, insn, res);
        }
        qel_release_known_safe(v[i]);
    }
    v[0] = res;
    seg->len -= n - 1;
    QEL_DISPATCH_NEXT(es, insn);
}

// Boxes a fold's int result (raw bits in val) and settles it.
extern "C" [[gnu::cold]] QelOpResult el_fold_int_result(QelEvalState *es, void *insn,
                                                         PyObject *val) {
    PyObject *res = PyLong_FromLongLong(el_ll_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_fold_settle_cold(es, insn, res);
}

// Boxes a fold's float result (raw bits in val) and settles it.
extern "C" [[gnu::cold]] QelOpResult el_fold_float_result(QelEvalState *es, void *insn,
                                                           PyObject *val) {
    PyObject *res = PyFloat_FromDouble(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_fold_settle_cold(es, insn, res);
}

// The count of a fold site and its n top values; NULL when the top segment
// holds fewer.
static inline PyObject **el_fold_values(QelEvalState *es, void *insn, size_t *n) {
    *n = static_cast<QelOp *>(insn)->arg & 0xFFu;
    QelSegment *seg = el_segment(es, *n);
    return seg ? &seg->objs[seg->len - *n] : nullptr;
}

// n exact ints folded left to right in 64 bits; any value beyond 63 bits or
// any step that cannot compute declines the whole fold before anything
// changes. x1 is the only reuse candidate.
template <QelElIntKernel K>
static inline QelOpResult el_fold_int(QelEvalState *es, void *insn, PyObject *) {
    size_t n;
    PyObject **v = el_fold_values(es, insn, &n);
    if (!v) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll((long long)n));
    for (size_t i = 0; i < n; i++) {
        if (!ElInt::is(v[i])) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    }
    long long acc, y;
    double unused;
    if (!qel_long_as_ll_digits(v[0], &acc)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    for (size_t i = 1; i < n; i++) {
        if (!qel_long_as_ll_digits(v[i], &y) || K(acc, y, &acc, &unused) != 1) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    }
    PyObject *res;
    if (el_is_small(acc)) {
        res = el_small_int(acc);
    } else if (qel_long_reusable(v[0], acc)) {
        qel_long_write(v[0], acc);
        res = v[0];
    } else {
        QEL_TAIL_RETURN el_fold_int_result(es, insn, el_bits_ll(acc));
    }
    QEL_TAIL_RETURN el_fold_settle(es, insn, res);
}

// n exact floats folded left to right in doubles; a zero divisor anywhere
// declines the whole fold. x1 is the only reuse candidate.
template <QelElFloatKernel K>
static inline QelOpResult el_fold_float(QelEvalState *es, void *insn, PyObject *) {
    size_t n;
    PyObject **v = el_fold_values(es, insn, &n);
    if (!v) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll((long long)n));
    for (size_t i = 0; i < n; i++) {
        if (!ElFloat::is(v[i])) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    }
    double acc = PyFloat_AS_DOUBLE(v[0]);
    for (size_t i = 1; i < n; i++) {
        if (!K(acc, PyFloat_AS_DOUBLE(v[i]), &acc)) [[unlikely]]
            QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    }
    if (Py_REFCNT(v[0]) != 1) QEL_TAIL_RETURN el_fold_float_result(es, insn, el_bits_d(acc));
    reinterpret_cast<PyFloatObject *>(v[0])->ob_fval = acc;
    QEL_TAIL_RETURN el_fold_settle(es, insn, v[0]);
}

// n exact strs joined in one pass into one pre-sized string.
extern "C" QelOpResult el_pair_str_join(QelEvalState *es, void *insn, PyObject *) {
    size_t n;
    PyObject **v = el_fold_values(es, insn, &n);
    if (!v) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll((long long)n));
    PyObject *res;
    int rc = str_fast_join(v, (Py_ssize_t)n, &res);
    if (rc == 0) QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    if (rc < 0) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    QelSegment *seg = *es->block;
    seg->objs[seg->len++] = res;
    QEL_DISPATCH_NEXT(es, insn);
}

// ---- The named bodies and their tables -----------------------------------------

#define QEL_EL_PAIR_BODY(KIND, TYPE, TEMPLATE, ARGS, name)                                 \
    extern "C" QelOpResult el_##KIND##_##TYPE##_##name(QelEvalState *es, void *insn,      \
                                                       PyObject *val) {                    \
        QEL_TAIL_RETURN TEMPLATE<QEL_EL_PAIR_UNPAREN ARGS>(es, insn, val);                 \
    }
#define QEL_EL_PAIR_UNPAREN(...) __VA_ARGS__
#define QEL_EL_PAIR_INT(name, OP) QEL_EL_PAIR_BODY(pair, int, el_pair_int, (el_ik_of_##name), name)
#define QEL_EL_PAIR_FLOAT(name, OP) \
    QEL_EL_PAIR_BODY(pair, float, el_pair_float, (qel_d_##name, ElFloat, ElFloat), name)
#define QEL_EL_PAIR_FLOAT_INT(name, OP) \
    QEL_EL_PAIR_BODY(pair, float_int, el_pair_float, (qel_d_##name, ElFloat, ElInt), name)
#define QEL_EL_PAIR_INT_FLOAT(name, OP) \
    QEL_EL_PAIR_BODY(pair, int_float, el_pair_float, (qel_d_##name, ElInt, ElFloat), name)
#define QEL_EL_FOLD_INT(name, OP) \
    QEL_EL_PAIR_BODY(pair_fold, int, el_fold_int, (el_ik_of_##name), name)
#define QEL_EL_FOLD_FLOAT(name, OP) \
    QEL_EL_PAIR_BODY(pair_fold, float, el_fold_float, (qel_d_##name), name)
QEL_EL_INT_OPS(QEL_EL_PAIR_INT)
QEL_EL_FLOAT_OPS(QEL_EL_PAIR_FLOAT)
QEL_EL_FLOAT_OPS(QEL_EL_PAIR_FLOAT_INT)
QEL_EL_FLOAT_OPS(QEL_EL_PAIR_INT_FLOAT)
QEL_EL_FOLD_INT_OPS(QEL_EL_FOLD_INT)
QEL_EL_FOLD_FLOAT_OPS(QEL_EL_FOLD_FLOAT)

#define QEL_EL_PAIR_TABLE(TABLE, ROWS, ROW)      \
    const QelElectorTable TABLE = [] {           \
        QelElectorTable t{};                     \
        ROWS(ROW)                                \
        return t;                                \
    }();
#define QEL_EL_ROW_PAIR_INT(name, OP) t[QEL_OPERAND_##OP] = el_pair_int_##name;
#define QEL_EL_ROW_PAIR_FLOAT(name, OP) t[QEL_OPERAND_##OP] = el_pair_float_##name;
#define QEL_EL_ROW_PAIR_FLOAT_INT(name, OP) t[QEL_OPERAND_##OP] = el_pair_float_int_##name;
#define QEL_EL_ROW_PAIR_INT_FLOAT(name, OP) t[QEL_OPERAND_##OP] = el_pair_int_float_##name;
#define QEL_EL_ROW_FOLD_INT(name, OP) t[QEL_OPERAND_##OP] = el_pair_fold_int_##name;
#define QEL_EL_ROW_FOLD_FLOAT(name, OP) t[QEL_OPERAND_##OP] = el_pair_fold_float_##name;
QEL_EL_PAIR_TABLE(qel_pair_int_bodies, QEL_EL_INT_OPS, QEL_EL_ROW_PAIR_INT)
QEL_EL_PAIR_TABLE(qel_pair_float_bodies, QEL_EL_FLOAT_OPS, QEL_EL_ROW_PAIR_FLOAT)
QEL_EL_PAIR_TABLE(qel_pair_float_int_bodies, QEL_EL_FLOAT_OPS, QEL_EL_ROW_PAIR_FLOAT_INT)
QEL_EL_PAIR_TABLE(qel_pair_int_float_bodies, QEL_EL_FLOAT_OPS, QEL_EL_ROW_PAIR_INT_FLOAT)
QEL_EL_PAIR_TABLE(qel_pair_fold_int_bodies, QEL_EL_FOLD_INT_OPS, QEL_EL_ROW_FOLD_INT)
QEL_EL_PAIR_TABLE(qel_pair_fold_float_bodies, QEL_EL_FOLD_FLOAT_OPS, QEL_EL_ROW_FOLD_FLOAT)
