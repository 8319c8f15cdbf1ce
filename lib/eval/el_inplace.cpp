// The typed bodies of the fast-slot in-place sites: a fast variable op= the
// stack top (FAST_INPLACE, which consumes the top) or op= a constant
// (FAST_INPLACE_CONST). The int and float bodies serve a variable whose value
// lies where it may be rewritten (a raw slot or a plain Ref): its own object
// is the first candidate for the result when nothing else holds it, the
// consumed stack top the second. A variable bound through a ConstantRef,
// whose value must never be rewritten and whose store raises, is left to the
// generic body. One template per type
// and family; each operator is its own named body, stamped from the rows.
#include "eval/el_bodies.h"

#include "ref.h"

// Where the variable's value lies when it may be rewritten there: the raw
// slot itself or a plain Ref's obj; NULL for a ConstantRef or any other
// cell, whose variable the generic body handles.
static inline PyObject **el_fast_home(QelNamespace *ns, uint32_t i) {
    PyObject **p = &ns->fast[i];
    if (qel_ns_is_raw(ns, i)) return p;
    if (Py_IS_TYPE(*p, &QelRefType)) return &reinterpret_cast<QelRef *>(*p)->obj;
    return nullptr;
}

// The constant int operand: the value decoded at election when there is a
// slot, else decoded now (0 when it does not fit in 63 bits).
static inline int el_inplace_const_ll(const QelOp *op, PyObject *c, long long *out) {
    if (op->slot) {
        *out = op->slot->u.elector.index;
        return 1;
    }
    return qel_long_as_ll_digits(c, out);
}

// The general finish of an int or float body, reached with the result (a
// new reference, an operand rewritten in place, or an immortal small int) in
// val: the stack top is removed (its reference released unless it is the
// result), then the result replaces the variable's value unless it is that
// very object. Releasing an exact int or float runs no host code; a float
// let go of becomes a spare (qel_release_to_spares).
template <bool Const>
static QelOpResult el_fast_inplace_finish(QelEvalState *es, void *insn, PyObject *res) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    if constexpr (!Const) {
        QelSegment *seg = *es->block;
        PyObject *top = seg->objs[--seg->len];
        if (top != res) qel_release_to_spares(top);
    }
    PyObject **home = el_fast_home(qel_ns_cast(es->namespace_), row->f[1].imm);
    PyObject *old = *home;
    if (old != res) {
        *home = res;
        qel_release_to_spares(old);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" [[gnu::cold, gnu::noinline]] QelOpResult el_fast_inplace_finish_stack(QelEvalState *es, void *insn,
                                                                  PyObject *val) {
    QEL_TAIL_RETURN el_fast_inplace_finish<false>(es, insn, val);
}
extern "C" [[gnu::cold, gnu::noinline]] QelOpResult el_fast_inplace_finish_const(QelEvalState *es, void *insn,
                                                                  PyObject *val) {
    QEL_TAIL_RETURN el_fast_inplace_finish<true>(es, insn, val);
}

// Boxes an int result (raw bits in val) as a new int, then finishes. A
// failed allocation leaves stack and variable as they were.
template <bool Const>
static QelOpResult el_fast_inplace_new_int(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *res = PyLong_FromLongLong(el_ll_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_fast_inplace_finish<Const>(es, insn, res);
}
// Boxes a float result (raw bits in val) as a new float, then finishes.
template <bool Const>
static QelOpResult el_fast_inplace_new_float(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *res = PyFloat_FromDouble(el_d_bits(val));
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN el_fast_inplace_finish<Const>(es, insn, res);
}

#define QEL_EL_FIP_NEW(KIND, CONST, SUFFIX)                                                   \
    extern "C" [[gnu::cold, gnu::noinline]] QelOpResult el_fast_inplace_new_##KIND##SUFFIX(                \
        QelEvalState *es, void *insn, PyObject *val) {                                        \
        QEL_TAIL_RETURN el_fast_inplace_new_##KIND<CONST>(es, insn, val);                     \
    }
QEL_EL_FIP_NEW(int, false, _stack)
QEL_EL_FIP_NEW(int, true, _const)
QEL_EL_FIP_NEW(float, false, _stack)
QEL_EL_FIP_NEW(float, true, _const)
#undef QEL_EL_FIP_NEW

// The cold continuations of a family (_const or _stack by Const).
#define QEL_EL_FIP_COLD(NAME, CONST) \
    ((CONST) ? el_fast_inplace_##NAME##_const : el_fast_inplace_##NAME##_stack)

// The inline finish of a hit, a statement of the body: when neither the
// replaced value nor the consumed top can be deallocated by its release,
// both are dropped here without a call; otherwise the cold finish does it.
#define QEL_EL_FIP_COMMIT(CONST, HOME, A, SEG, B, RES)                                      \
    do {                                                                                    \
        bool drop_b_ = !(CONST) && (RES) != (B);                                            \
        bool drop_a_ = (RES) != (A);                                                        \
        bool ok_ = drop_b_ ? (drop_a_ ? el_can_unref2(A, B) : qel_release_is_safe(B))             \
                           : (!drop_a_ || qel_release_is_safe(A));                                 \
        if (!ok_) [[unlikely]]                                                              \
            QEL_TAIL_RETURN QEL_EL_FIP_COLD(finish, CONST)(es, insn, RES);                 \
        if (!(CONST)) {                                                                     \
            (SEG)->len--;                                                                   \
            if (drop_b_) qel_release_known_safe(B);                                                       \
        }                                                                                   \
        if (drop_a_) {                                                                      \
            *(HOME) = (RES);                                                                \
            qel_release_known_safe(A);                                                                    \
        }                                                                                   \
        QEL_DISPATCH_NEXT(es, insn);                                                        \
    } while (0)

// Variable op= right, ints. The stack top is read before any guard.
template <bool Const, QelElIntKernel K>
static inline QelOpResult el_fast_inplace_int(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t i = row->f[1].imm;
    QelSegment *seg = nullptr;
    PyObject *b = nullptr;
    if constexpr (!Const) {
        seg = el_segment(es, 1);
        if (!seg) [[unlikely]]
            QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(1));
        b = seg->objs[seg->len - 1];
    }
    // A variable bound through a ConstantRef (whose value is never rewritten
    // and whose store raises) or through another cell is a miss: the
    // generic body reads and stores it.
    PyObject **home = el_fast_home(ns, i);
    PyObject *a = home ? *home : nullptr;
    if (!a || !ElInt::is(a) || (!Const && !ElInt::is(b))) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    long long x, y;
    bool ok = qel_long_as_ll_digits(a, &x);
    if constexpr (Const) ok = ok && el_inplace_const_ll(op, row->f[2].obj, &y);
    else ok = ok && qel_long_as_ll_digits(b, &y);
    if (!ok) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    long long r;
    double d;
    int k = K(x, y, &r, &d);
    if (!k) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (k == 2) QEL_TAIL_RETURN QEL_EL_FIP_COLD(new_float, Const)(es, insn, el_bits_d(d));
    PyObject *res;
    if (el_is_small(r)) {
        res = el_small_int(r);
    } else if (qel_long_reusable(a, r)) {
        qel_long_write(a, r);
        res = a;
    } else if (!Const && qel_long_reusable(b, r)) {
        qel_long_write(b, r);
        res = b;
    } else {
        QEL_TAIL_RETURN QEL_EL_FIP_COLD(new_int, Const)(es, insn, el_bits_ll(r));
    }
    QEL_EL_FIP_COMMIT(Const, home, a, seg, b, res);
}

// Variable op= right, floats: the variable's value and the right operand of
// kinds L and R (a float, or an int read as a double), the constant's value
// read from the object (its kind was checked at election). A float that
// nothing else holds, the variable's first, carries the result; a consumed
// float top it leaves, or a spare float it needs, goes through the spares.
template <bool Const, QelElFloatKernel K, class L, class R>
static inline QelOpResult el_fast_inplace_float(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t i = row->f[1].imm;
    QelSegment *seg = nullptr;
    PyObject *b;
    if constexpr (!Const) {
        seg = el_segment(es, 1);
        if (!seg) [[unlikely]]
            QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(1));
        b = seg->objs[seg->len - 1];
    } else {
        b = row->f[2].obj;
    }
    // A variable bound through a ConstantRef (whose value is never rewritten
    // and whose store raises) or through another cell is a miss: the
    // generic body reads and stores it.
    PyObject **home = el_fast_home(ns, i);
    PyObject *a = home ? *home : nullptr;
    if (!a || !L::is(a) || (!Const && !R::is(b))) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    double x, y, d;
    if (!L::as_d(a, &x) || !R::as_d(b, &y) || !K(x, y, &d)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    PyObject *res;
    if (L::carries_float && Py_REFCNT(a) == 1) {
        reinterpret_cast<PyFloatObject *>(a)->ob_fval = d;
        if (!Const && R::carries_float && Py_REFCNT(b) == 1 && qel_spare_float_room()) {
            // The consumed top becomes a spare instead of being released.
            qel_spare_float_keep(b);
            seg->len--;
            QEL_DISPATCH_NEXT(es, insn);
        }
        res = a;
    } else if (!Const && R::carries_float && Py_REFCNT(b) == 1) {
        reinterpret_cast<PyFloatObject *>(b)->ob_fval = d;
        res = b;
    } else if (!(res = qel_spare_float_take(d))) {
        QEL_TAIL_RETURN QEL_EL_FIP_COLD(new_float, Const)(es, insn, el_bits_d(d));
    }
    QEL_EL_FIP_COMMIT(Const, home, a, seg, b, res);
}

// Variable += right, two exact strs. A raw variable whose string nothing else
// holds hands the slot's reference to the host's append, which then extends
// the string itself, so that repeated additions grow it in linear time. A
// sum too long for a str goes to the generic body (which raises and keeps
// the variable's value); the append can then fail only when memory runs out.
template <bool Const>
static inline QelOpResult el_fast_inplace_str(QelEvalState *es, void *insn, PyObject *) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t i = row->f[1].imm;
    PyObject *b;
    if constexpr (!Const) {
        QelSegment *seg = el_segment(es, 1);
        if (!seg) [[unlikely]]
            QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(1));
        b = seg->objs[seg->len - 1];
    } else {
        b = row->f[2].obj;
    }
    int raw;
    PyObject *a = qel_ns_fast_peek_raw(ns, i, &raw);
    if (!a || !PyUnicode_CheckExact(a) || (!Const && !PyUnicode_CheckExact(b))) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    if (PyUnicode_GET_LENGTH(a) > PY_SSIZE_T_MAX - PyUnicode_GET_LENGTH(b)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    PyObject *left = a;
    if (raw && Py_REFCNT(a) == 1) {
        ns->fast[i] = nullptr;
    } else {
        Py_INCREF(left);
    }
    if (str_fast_append(&left, b) < 0) {
        // The variable keeps its old value.
        if (!ns->fast[i]) {
            ns->fast[i] = left;
        } else {
            Py_DECREF(left);
        }
        QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    }
    if constexpr (!Const) (void)qel_stack_drop1_fast(es->block);
    if (qel_ns_fast_store_steal(ns, i, left) < 0) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_fast_inplace_str_add(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN el_fast_inplace_str<false>(es, insn, val);
}
extern "C" QelOpResult el_fast_inplace_const_str_add(QelEvalState *es, void *insn,
                                                     PyObject *val) {
    QEL_TAIL_RETURN el_fast_inplace_str<true>(es, insn, val);
}

// The named bodies: el_fast_inplace_<type>_<operator> and
// el_fast_inplace_const_<type>_<operator>, the float ones for each operand
// kind pair (float, float_int, int_float).
#define QEL_EL_FIP_BODY(FAMILY, TYPE, TEMPLATE, ARGS, name)                                 \
    extern "C" QelOpResult el_##FAMILY##_##TYPE##_##name(QelEvalState *es, void *insn,      \
                                                         PyObject *val) {                    \
        QEL_TAIL_RETURN TEMPLATE<QEL_EL_FIP_UNPAREN ARGS>(es, insn, val);                    \
    }
#define QEL_EL_FIP_UNPAREN(...) __VA_ARGS__
#define QEL_EL_FIP_INT_BODIES(name, OP)                                                         \
    QEL_EL_FIP_BODY(fast_inplace, int, el_fast_inplace_int, (false, el_ik_of_##name), name)     \
    QEL_EL_FIP_BODY(fast_inplace_const, int, el_fast_inplace_int, (true, el_ik_of_##name), name)
#define QEL_EL_FIP_FLOAT_BODIES_OF(L, R, TYPE, name)                                           \
    QEL_EL_FIP_BODY(fast_inplace, TYPE, el_fast_inplace_float, (false, qel_d_##name, L, R), name) \
    QEL_EL_FIP_BODY(fast_inplace_const, TYPE, el_fast_inplace_float, (true, qel_d_##name, L, R), \
                    name)
#define QEL_EL_FIP_FLOAT_BODIES(name, OP) QEL_EL_FIP_FLOAT_BODIES_OF(ElFloat, ElFloat, float, name)
#define QEL_EL_FIP_FLOAT_INT_BODIES(name, OP) \
    QEL_EL_FIP_FLOAT_BODIES_OF(ElFloat, ElInt, float_int, name)
#define QEL_EL_FIP_INT_FLOAT_BODIES(name, OP) \
    QEL_EL_FIP_FLOAT_BODIES_OF(ElInt, ElFloat, int_float, name)
QEL_EL_INT_OPS(QEL_EL_FIP_INT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_FIP_FLOAT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_FIP_FLOAT_INT_BODIES)
QEL_EL_FLOAT_OPS(QEL_EL_FIP_INT_FLOAT_BODIES)

// The body tables, from the same rows.
#define QEL_EL_FIP_TABLE(TABLE, ROWS, ROW)                                       \
    const QelElectorTable TABLE = [] {                                           \
        QelElectorTable t{};                                                     \
        ROWS(ROW)                                                                \
        return t;                                                                \
    }();
#define QEL_EL_FIP_ROW_int(name, OP) t[QEL_OPERAND_##OP] = el_fast_inplace_int_##name;
#define QEL_EL_FIP_ROW_const_int(name, OP) t[QEL_OPERAND_##OP] = el_fast_inplace_const_int_##name;
#define QEL_EL_FIP_ROW_float(name, OP) t[QEL_OPERAND_##OP] = el_fast_inplace_float_##name;
#define QEL_EL_FIP_ROW_const_float(name, OP) \
    t[QEL_OPERAND_##OP] = el_fast_inplace_const_float_##name;
#define QEL_EL_FIP_ROW_float_int(name, OP) t[QEL_OPERAND_##OP] = el_fast_inplace_float_int_##name;
#define QEL_EL_FIP_ROW_const_float_int(name, OP) \
    t[QEL_OPERAND_##OP] = el_fast_inplace_const_float_int_##name;
#define QEL_EL_FIP_ROW_int_float(name, OP) t[QEL_OPERAND_##OP] = el_fast_inplace_int_float_##name;
#define QEL_EL_FIP_ROW_const_int_float(name, OP) \
    t[QEL_OPERAND_##OP] = el_fast_inplace_const_int_float_##name;
QEL_EL_FIP_TABLE(qel_fast_inplace_int_bodies, QEL_EL_INT_OPS, QEL_EL_FIP_ROW_int)
QEL_EL_FIP_TABLE(qel_fast_inplace_const_int_bodies, QEL_EL_INT_OPS, QEL_EL_FIP_ROW_const_int)
#define QEL_EL_FIP_FLOAT_TABLES(L, R, TYPE)                                                 \
    QEL_EL_FIP_TABLE(qel_fast_inplace_##TYPE##_bodies, QEL_EL_FLOAT_OPS,                    \
                     QEL_EL_FIP_ROW_##TYPE)                                                 \
    QEL_EL_FIP_TABLE(qel_fast_inplace_const_##TYPE##_bodies, QEL_EL_FLOAT_OPS,              \
                     QEL_EL_FIP_ROW_const_##TYPE)
QEL_EL_FLOAT_KINDS(QEL_EL_FIP_FLOAT_TABLES)
