// The pieces the typed elector bodies are stamped from: the operator rows,
// the per-operator kernels in one shape, and the inline steps every body
// shares (operand guards, reference drops that cannot deallocate, the small
// ints). Private to the elector units.
//
// A body's hit path makes no call: whatever needs one (a new result object,
// a release that may deallocate, a push that must grow the stack, an error)
// continues by a tail call into a cold function of the family, so that the
// hit path keeps its registers and its own continuation stays a jump. A cold
// function gets what it needs in the `val` register: the result object, or
// the raw 64 bits of a result not yet boxed.
#pragma once

#include "eval/eval_electors.h"

#include <bit>

#include "namespace.h"
#include "opcode/fast_slot.h"
#include "opcode/handlers.h"
#include "opcode/release.h"
#include "stack.h"

// X(name, OPERATOR): the operators with an int body in the pair and operand
// families; the float ones; the int and float folds.
#define QEL_EL_INT_OPS(X)                                                                  \
    X(add, ADD) X(subtract, SUBTRACT) X(multiply, MULTIPLY) X(modulo, MODULO)              \
    X(bit_and, BIT_AND) X(bit_or, BIT_OR) X(bit_xor, BIT_XOR) X(bit_left, BIT_LEFT)        \
    X(bit_right, BIT_RIGHT) X(true_divide, TRUE_DIVIDE) X(floor_divide, FLOOR_DIVIDE)     \
    X(power, POWER)
#define QEL_EL_FLOAT_OPS(X)                                                    \
    X(add, ADD) X(subtract, SUBTRACT) X(multiply, MULTIPLY) X(modulo, MODULO) \
    X(true_divide, TRUE_DIVIDE) X(floor_divide, FLOOR_DIVIDE) X(power, POWER)
#define QEL_EL_FOLD_INT_OPS(X)                                                    \
    X(add, ADD) X(subtract, SUBTRACT) X(multiply, MULTIPLY) X(bit_and, BIT_AND) \
    X(bit_or, BIT_OR) X(bit_xor, BIT_XOR) X(floor_divide, FLOOR_DIVIDE)
#define QEL_EL_FOLD_FLOAT_OPS(X)                                             \
    X(add, ADD) X(subtract, SUBTRACT) X(multiply, MULTIPLY)                  \
    X(true_divide, TRUE_DIVIDE) X(floor_divide, FLOOR_DIVIDE)

// An int kernel in one shape: 0 declines, 1 gives an int in *r, 2 a float in
// *d (true division).
using QelElIntKernel = int (*)(long long a, long long b, long long *r, double *d);
using QelElFloatKernel = int (*)(double a, double b, double *d);

template <int (*K)(long long, long long, long long *)>
static inline int el_ik(long long a, long long b, long long *r, double *) {
    return K(a, b, r);
}

// Int true division on doubles: both magnitudes within 2**53 - 1, so the
// quotient is correctly rounded as the host's is.
static inline int el_ik_true_divide(long long a, long long b, long long *, double *d) {
    if (a > QEL_DOUBLE_EXACT_MAX || a < -QEL_DOUBLE_EXACT_MAX) return 0;
    if (b == 0) return 0;
    if (b > QEL_DOUBLE_EXACT_MAX || b < -QEL_DOUBLE_EXACT_MAX) return 0;
    *d = (double)a / (double)b;
    return 2;
}

#define QEL_EL_IK(name, OP) inline constexpr QelElIntKernel el_ik_of_##name = el_ik<qel_ll_##name>;
QEL_EL_IK(add, ADD)
QEL_EL_IK(subtract, SUBTRACT)
QEL_EL_IK(multiply, MULTIPLY)
QEL_EL_IK(modulo, MODULO)
QEL_EL_IK(bit_and, BIT_AND)
QEL_EL_IK(bit_or, BIT_OR)
QEL_EL_IK(bit_xor, BIT_XOR)
QEL_EL_IK(bit_left, BIT_LEFT)
QEL_EL_IK(bit_right, BIT_RIGHT)
QEL_EL_IK(floor_divide, FLOOR_DIVIDE)
QEL_EL_IK(power, POWER)
#undef QEL_EL_IK
inline constexpr QelElIntKernel el_ik_of_true_divide = el_ik_true_divide;

// The raw 64 bits of an unboxed result carried to a cold function in `val`.
static inline PyObject *el_bits_ll(long long r) {
    return reinterpret_cast<PyObject *>(static_cast<uintptr_t>(r));
}
static inline long long el_ll_bits(PyObject *p) {
    return static_cast<long long>(reinterpret_cast<uintptr_t>(p));
}
static inline PyObject *el_bits_d(double d) {
    return reinterpret_cast<PyObject *>(std::bit_cast<uintptr_t>(d));
}
static inline double el_d_bits(PyObject *p) {
    return std::bit_cast<double>(reinterpret_cast<uintptr_t>(p));
}

// The host's shared small int for r in -5..256, borrowed (it is immortal).
static inline PyObject *el_small_int(long long r) {
    return reinterpret_cast<PyObject *>(&_PyLong_SMALL_INTS[_PY_NSMALLNEGINTS + r]);
}
static inline bool el_is_small(long long r) {
    return r >= QEL_SMALL_INT_MIN && r <= QEL_SMALL_INT_MAX;
}

// True when dropping one reference from each of a and b deallocates
// neither; one object in both places gives up two of its references.
static inline bool el_can_unref2(PyObject *a, PyObject *b) {
    if (a == b) return _Py_IsImmortal(a) || Py_REFCNT(a) > 2;
    return qel_release_is_safe(a) && qel_release_is_safe(b);
}

// The type guards of the bodies (identity with the exact host type) and, for
// the float bodies, the operand read as a double. An int operand is read only
// when its conversion is exact (magnitude at most 2**53 - 1), where any
// correctly rounded conversion, the host's included, gives that double; a
// larger one declines to the generic body, whose conversion also raises the
// host's OverflowError. Only a float operand may carry a float result.
struct ElInt {
    static constexpr bool carries_float = false;
    static bool is(PyObject *o) { return Py_IS_TYPE(o, &PyLong_Type); }
    static bool as_d(PyObject *o, double *d) {
        const PyLongObject *v = reinterpret_cast<const PyLongObject *>(o);
        if (_PyLong_IsCompact(v)) [[likely]] {
            *d = (double)_PyLong_CompactValue(v);
            return true;
        }
        long long x;
        if (!qel_long_as_ll_digits(o, &x) || x > QEL_DOUBLE_EXACT_MAX || x < -QEL_DOUBLE_EXACT_MAX)
            return false;
        *d = (double)x;
        return true;
    }
};
struct ElFloat {
    static constexpr bool carries_float = true;
    static bool is(PyObject *o) { return Py_IS_TYPE(o, &PyFloat_Type); }
    static bool as_d(PyObject *o, double *d) {
        *d = PyFloat_AS_DOUBLE(o);
        return true;
    }
};

// X(L, R, suffix): the operand kinds of the float bodies, the suffix naming
// the mixed ones (float op int, int op float) after the type of the body.
#define QEL_EL_FLOAT_KINDS(X) X(ElFloat, ElFloat, float) X(ElFloat, ElInt, float_int) \
    X(ElInt, ElFloat, int_float)

// The object that may carry a result because the next instruction drops it:
// when that instruction is a FAST_STORE into a raw slot, the value it
// overwrites is let go of as soon as the result lands in the slot. When
// nothing but that slot holds it, besides the stack places this body
// consumes (`a` and `b`, either may be NULL), the result may be written into
// it, and the body then does the store's work itself: the slot already holds
// the result, so the store would only drop the stack's reference to it. The
// body drops the stack places it consumes and continues after the store
// (el_after_store), which nothing can observe: the store has no poll point
// and cannot fail. Immortal and shared objects never qualify, their count
// being far above. NULL when there is no such object; the caller still checks
// its exact type and, for an int, its digits.
static inline PyObject *el_store_target(QelEvalState *es, void *insn, PyObject *a, PyObject *b) {
    const QelOp *next = qel_op_next(insn);
    if (next->fn != op_FAST_STORE) return nullptr;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    if (!qel_fast_raw_inline(ns, next->arg)) return nullptr;
    PyObject *cur = ns->fast[next->arg];
    if (!cur) return nullptr;
    Py_ssize_t holders = 1 + (cur == a) + (cur == b);
    return Py_REFCNT(cur) == holders ? cur : nullptr;
}

// Continues with the instruction after the FAST_STORE that follows insn, once
// a body has done that store's work (el_store_target).
static inline QelOpResult el_after_store(QelEvalState *es, void *insn, PyObject *) {
    QEL_DISPATCH_NEXT(es, qel_op_next(insn));
}

// Writes the int result r (not one of the shared small ints) into t when t
// is exactly an int with room for r's digits, and answers true; false with t
// untouched.
static inline bool el_long_carry(PyObject *t, long long r) {
    if (!PyLong_CheckExact(t)) return false;
    uintptr_t digits = reinterpret_cast<PyLongObject *>(t)->long_value.lv_tag >> NON_SIZE_BITS;
    if ((uintptr_t)qel_long_digits_needed(qel_ll_magnitude(r)) > digits) return false;
    qel_long_write(t, r);
    return true;
}

// The top segment, when it holds at least n values.
static inline QelSegment *el_segment(QelEvalState *es, size_t n) {
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (seg && seg->len >= n) [[likely]]
        return seg;
    return nullptr;
}

// A fast variable as the typed bodies read it: borrowed, NULL for an empty
// slot or cell and for cells other than a plain or constant Ref.
static inline PyObject *el_fast_peek(QelEvalState *es, uint32_t index) {
    return qel_ns_fast_peek(qel_ns_cast(es->namespace_), index);
}

extern "C" {
// Cold continuations shared by the families (val as each says).
// Raises the stack-read error for the count in val, then the error exit.
QelOpResult el_cold_underrun(QelEvalState *es, void *insn, PyObject *val);
// Releases val (the last reference of something already unlinked), then
// continues with the next instruction.
QelOpResult el_cold_release_next(QelEvalState *es, void *insn, PyObject *val);
// Drops the stack top, then continues with the next instruction.
QelOpResult el_cold_drop_top_next(QelEvalState *es, void *insn, PyObject *val);
// Replaces the two top values by val (stolen), releasing the old top first.
QelOpResult el_cold_replace2_next(QelEvalState *es, void *insn, PyObject *val);
// Pushes val (stolen) through the stack unit, which may grow the stack.
QelOpResult el_cold_push_next(QelEvalState *es, void *insn, PyObject *val);
// Drops the stack top, then continues after the store that follows insn.
QelOpResult el_cold_drop_top_after_store(QelEvalState *es, void *insn, PyObject *val);
// Drops the two top values, then continues after the store that follows insn.
QelOpResult el_cold_drop2_after_store(QelEvalState *es, void *insn, PyObject *val);
// The error exit with the instruction recorded as acting.
QelOpResult el_cold_raise(QelEvalState *es, void *insn, PyObject *val);
}
