// Operator functions and the numeric kernels behind them.
//
// The operator unit owns the language's arithmetic, bitwise and comparison
// operators over vectors of operands (the module functions "+", "<", "in" and
// so on, the folds and the chained comparisons), string building, and the
// inline kernels that read host ints and floats directly, compute with
// overflow checks and write results back. The kernels give exactly the host's
// results on the values they accept and answer "not handled" (0) for every
// other value, so that the caller falls back on the host's number protocol,
// which then also raises the host's own errors.
//
// Kernel answers: 1 handled (result stored), 0 not handled (nothing made, no
// error), -1 error (host exception set; only a failed result allocation).
//
// Reuse candidates: a kernel that builds an int or float result may write it
// into a candidate object instead of allocating, when the candidate is of the
// result's exact type and its reference count is exactly 1 (the caller holds
// the only reference and gives it up for the result; immortal objects never
// have a count of 1). The rewritten candidate is itself the result and no
// reference is added. An int result in -5..256 is always the host's shared
// small int, never written into an object. Callers with one candidate pass
// null as the second.
#pragma once

#include "lib.h"
#include "compat_313.h"
#include "opcodes.h"

#include <cfloat>
#include <climits>
#include <cmath>

// ---- Host layouts the kernels read and write --------------------------------

static_assert(PyLong_SHIFT == 30, "int digits are 30 bits");
static_assert(sizeof(digit) == 4, "an int digit is 32 bits wide");
static_assert(SIGN_MASK == 3 && SIGN_ZERO == 1 && SIGN_NEGATIVE == 2,
              "int tag: bits 0-1 hold the sign (0 positive, 1 zero, 2 negative)");
static_assert(NON_SIZE_BITS == 3, "int tag: the digit count starts at bit 3");
static_assert(_PY_NSMALLNEGINTS == 5 && _PY_NSMALLPOSINTS == 257,
              "the host shares the int objects of -5..256");
static_assert(_Py_IMMORTAL_REFCNT != 1, "an immortal object never has a reference count of 1");
static_assert(sizeof(long long) == 8, "kernels compute in signed 64 bits");
static_assert(Py_LT == QEL_COMPARE_LT && Py_LE == QEL_COMPARE_LE && Py_EQ == QEL_COMPARE_EQ &&
                  Py_NE == QEL_COMPARE_NE && Py_GT == QEL_COMPARE_GT && Py_GE == QEL_COMPARE_GE,
              "ordering comparisons share the host's rich-comparison numbers");

// The ints the host shares (and that are never rewritten).
inline constexpr long long QEL_SMALL_INT_MIN = -_PY_NSMALLNEGINTS;
inline constexpr long long QEL_SMALL_INT_MAX = _PY_NSMALLPOSINTS - 1;
// Largest magnitude an int or a divisor may have for the int true division
// fast path: every such value converts to a double exactly.
inline constexpr long long QEL_DOUBLE_EXACT_MAX = (1LL << 53) - 1;

// ---- Int decoding and result construction -----------------------------------

// Reads an int object (any int type) as a signed 64-bit value: 1 when it has
// at most three digits and, with three, a top digit of at most 7, so that the
// value lies in -(2**63 - 1) .. 2**63 - 1; else 0. Raises nothing.
static inline int qel_long_as_ll_digits(PyObject *obj, long long *out) {
    const PyLongObject *v = reinterpret_cast<const PyLongObject *>(obj);
    if (_PyLong_IsCompact(v)) {
        *out = (long long)_PyLong_CompactValue(v);
        return 1;
    }
    Py_ssize_t n = _PyLong_DigitCount(v);
    if (n > 3) return 0;
    const digit *d = v->long_value.ob_digit;
    uint64_t m = (uint64_t)d[0] | ((uint64_t)d[1] << PyLong_SHIFT);
    if (n == 3) {
        if (d[2] > 7) return 0;
        m |= (uint64_t)d[2] << (2 * PyLong_SHIFT);
    }
    *out = _PyLong_IsNegative(v) ? -(long long)m : (long long)m;
    return 1;
}

// As qel_long_as_ll_digits for an object that must be exactly an int (a
// subclass, bool included, answers 0): 1 for a small int.
static inline int qel_long_as_ll(PyObject *obj, long long *out) {
    if (!PyLong_CheckExact(obj)) return 0;
    return qel_long_as_ll_digits(obj, out);
}

// 1 when both objects are small ints, with their values.
static inline int qel_as_ll2(PyObject *a, PyObject *b, long long *x, long long *y) {
    return qel_long_as_ll(a, x) && qel_long_as_ll(b, y);
}

// The number of 30-bit digits a magnitude needs (1 for zero).
static inline int qel_long_digits_needed(uint64_t m) {
    if (m < (1ULL << PyLong_SHIFT)) return 1;
    if (m < (1ULL << (2 * PyLong_SHIFT))) return 2;
    return 3;
}

// The magnitude of a signed 64-bit value, -2**63 included.
static inline uint64_t qel_ll_magnitude(long long v) {
    return v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
}

// Writes r into an exact int object in place: its digits and its tag (sign
// and digit count; tag bit 2 belongs to the host and is kept). Digits beyond
// the new count are left as they were. The object must hold at least as many
// digits as r needs, and r must not be 0. -2**63 is written with a top digit
// of 8.
static inline void qel_long_write(PyObject *obj, long long r) {
    PyLongObject *v = reinterpret_cast<PyLongObject *>(obj);
    uint64_t m = qel_ll_magnitude(r);
    digit *d = v->long_value.ob_digit;
    uintptr_t kept = v->long_value.lv_tag & 4;
    uintptr_t sign = r < 0 ? (uintptr_t)SIGN_NEGATIVE : 0;
    // One digit, the common case, without the general split.
    if (m < (1ULL << PyLong_SHIFT)) {
        d[0] = (digit)m;
        v->long_value.lv_tag = kept | ((uintptr_t)1 << NON_SIZE_BITS) | sign;
        return;
    }
    int n = qel_long_digits_needed(m);
    d[0] = (digit)(m & PyLong_MASK);
    if (n >= 2) d[1] = (digit)((m >> PyLong_SHIFT) & PyLong_MASK);
    if (n == 3) d[2] = (digit)(m >> (2 * PyLong_SHIFT));
    v->long_value.lv_tag = kept | ((uintptr_t)n << NON_SIZE_BITS) | sign;
}

// True when the int result r may be written into the candidate: it exists, is
// exactly an int held only by the caller, r is not one of the host's shared
// small ints, and the candidate has room for r's digits.
static inline bool qel_long_reusable(PyObject *candidate, long long r) {
    if (!candidate) return false;
    if (r >= QEL_SMALL_INT_MIN && r <= QEL_SMALL_INT_MAX) return false;
    if (Py_REFCNT(candidate) != 1 || !PyLong_CheckExact(candidate)) return false;
    return qel_long_digits_needed(qel_ll_magnitude(r)) <=
           _PyLong_DigitCount(reinterpret_cast<PyLongObject *>(candidate));
}

// Makes the int result r: a shared small int, else the first then the second
// reusable candidate rewritten in place, else a new int. 1, or -1 when the
// allocation fails.
static inline int qel_long_fast_result(long long r, PyObject *c1, PyObject *c2, PyObject **out) {
    if (qel_long_reusable(c1, r)) {
        qel_long_write(c1, r);
        *out = c1;
        return 1;
    }
    if (qel_long_reusable(c2, r)) {
        qel_long_write(c2, r);
        *out = c2;
        return 1;
    }
    PyObject *res = PyLong_FromLongLong(r);
    if (!res) return -1;
    *out = res;
    return 1;
}

// True when the double result may be written into the candidate: it exists
// and is exactly a float held only by the caller.
static inline bool qel_float_reusable(PyObject *candidate) {
    return candidate && Py_REFCNT(candidate) == 1 && PyFloat_CheckExact(candidate);
}

// Makes the float result r: the first then the second reusable candidate
// rewritten in place, else a new float. 1, or -1 when the allocation fails.
static inline int qel_float_fast_result(double r, PyObject *c1, PyObject *c2, PyObject **out) {
    if (qel_float_reusable(c1)) {
        reinterpret_cast<PyFloatObject *>(c1)->ob_fval = r;
        *out = c1;
        return 1;
    }
    if (qel_float_reusable(c2)) {
        reinterpret_cast<PyFloatObject *>(c2)->ob_fval = r;
        *out = c2;
        return 1;
    }
    PyObject *res = PyFloat_FromDouble(r);
    if (!res) return -1;
    *out = res;
    return 1;
}

// ---- 64-bit int kernels: 1 with the result, 0 when they cannot compute -------

static inline int qel_ll_add(long long a, long long b, long long *out) {
    return !__builtin_add_overflow(a, b, out);
}

static inline int qel_ll_subtract(long long a, long long b, long long *out) {
    return !__builtin_sub_overflow(a, b, out);
}

static inline int qel_ll_multiply(long long a, long long b, long long *out) {
    return !__builtin_mul_overflow(a, b, out);
}

// Floor division and the remainder with the sign of b. Declines a zero
// divisor and -2**63 // -1 (which overflows). Two non-negative operands below
// 2**32 are divided in 32 bits, which is faster.
static inline int qel_ll_floor_divmod(long long a, long long b, long long *q, long long *r) {
    if (b == 0) return 0;
    if (b == -1 && a == LLONG_MIN) return 0;
    if (((uint64_t)a | (uint64_t)b) <= UINT32_MAX) {
        uint32_t x = (uint32_t)a, y = (uint32_t)b;
        *q = x / y;
        *r = x % y;
        return 1;
    }
    long long qq = a / b, rr = a % b;
    if (rr != 0 && ((rr < 0) != (b < 0))) {
        qq -= 1;
        rr += b;
    }
    *q = qq;
    *r = rr;
    return 1;
}

static inline int qel_ll_floor_divide(long long a, long long b, long long *out) {
    long long r;
    return qel_ll_floor_divmod(a, b, out, &r);
}

static inline int qel_ll_modulo(long long a, long long b, long long *out) {
    long long q;
    return qel_ll_floor_divmod(a, b, &q, out);
}

// a ** b by square-and-multiply over the bits of b from the lowest; the base
// is squared only while bits remain, so a square that would overflow after
// the last bit does not decline. Declines a negative exponent and overflow.
static inline int qel_ll_power(long long a, long long b, long long *out) {
    if (b < 0) return 0;
    long long r = 1;
    if (b == 0) {
        *out = 1;
        return 1;
    }
    for (;;) {
        if ((b & 1) && __builtin_mul_overflow(r, a, &r)) return 0;
        if (b == 1) break;
        if (__builtin_mul_overflow(a, a, &a)) return 0;
        b >>= 1;
    }
    *out = r;
    return 1;
}

static inline int qel_ll_bit_and(long long a, long long b, long long *out) {
    *out = a & b;
    return 1;
}

static inline int qel_ll_bit_or(long long a, long long b, long long *out) {
    *out = a | b;
    return 1;
}

static inline int qel_ll_bit_xor(long long a, long long b, long long *out) {
    *out = a ^ b;
    return 1;
}

// a << b for 0 <= b <= 62 (one unsigned test) when the magnitude of a is at
// most (2**63 - 1) >> b, so the shifted value keeps its sign in 63 bits.
static inline int qel_ll_bit_left(long long a, long long b, long long *out) {
    if ((unsigned long long)b > 62) return 0;
    if (qel_ll_magnitude(a) > ((uint64_t)LLONG_MAX >> b)) return 0;
    *out = (long long)((uint64_t)a << b);
    return 1;
}

// a >> b, arithmetic, a count of 63 or more acting as 63. Declines a negative
// count.
static inline int qel_ll_bit_right(long long a, long long b, long long *out) {
    if (b < 0) return 0;
    *out = a >> (b > 63 ? 63 : b);
    return 1;
}

// ---- Spare floats -------------------------------------------------------------
//
// Exact floats whose only reference a typed body gave up, each kept with that
// reference for the next float result that needs a new object. A float
// expression keeps dropping and making intermediates; handing them from one
// body to the next skips the host's allocator and its thread-local free list.
// The bodies run with the GIL held, so one list serves them all; it keeps at
// most QEL_SPARE_FLOATS, and the unit's clear releases them.
inline constexpr int QEL_SPARE_FLOATS = 4;
struct QelSpareFloats {
    int n;
    PyObject *f[QEL_SPARE_FLOATS];
};
extern QelSpareFloats qel_spare_floats;

// A float of value d (a new reference) made from a spare, or NULL when none
// is kept; the caller then boxes through the host.
static inline PyObject *qel_spare_float_take(double d) {
    QelSpareFloats &s = qel_spare_floats;
    if (!s.n) return nullptr;
    PyObject *o = s.f[--s.n];
    reinterpret_cast<PyFloatObject *>(o)->ob_fval = d;
    return o;
}

// True when a float given up now would be kept.
static inline bool qel_spare_float_room() { return qel_spare_floats.n < QEL_SPARE_FLOATS; }

// Takes the caller's reference to o, exactly a float and that reference its
// only one, as a spare; the caller checks qel_spare_float_room first.
static inline void qel_spare_float_keep(PyObject *o) {
    QelSpareFloats &s = qel_spare_floats;
    s.f[s.n++] = o;
}

// A float of value d, a new reference: a spare when one is kept, else a new
// one from the host. NULL with MemoryError.
static inline PyObject *qel_spare_float_or_new(double d) {
    PyObject *o = qel_spare_float_take(d);
    return o ? o : PyFloat_FromDouble(d);
}

// Releases the caller's reference to o; when that is the last one and o is
// exactly a float, o is kept as a spare instead while there is room (a float
// has no finalizer and no weak references, so nothing can tell).
static inline void qel_release_to_spares(PyObject *o) {
    if (Py_REFCNT(o) == 1 && PyFloat_CheckExact(o) && qel_spare_float_room()) {
        qel_spare_float_keep(o);
        return;
    }
    Py_DECREF(o);
}

// ---- Double kernels: 1 with the host's float result, 0 when they decline ----

static inline int qel_d_add(double a, double b, double *out) {
    *out = a + b;
    return 1;
}

static inline int qel_d_subtract(double a, double b, double *out) {
    *out = a - b;
    return 1;
}

static inline int qel_d_multiply(double a, double b, double *out) {
    *out = a * b;
    return 1;
}

// Declines a divisor equal to 0.0 (either sign); a NaN divisor computes.
static inline int qel_d_true_divide(double a, double b, double *out) {
    if (b == 0.0) return 0;
    *out = a / b;
    return 1;
}

// The host's float remainder: the sign of the divisor, and a zero result
// carrying the divisor's sign.
static inline int qel_d_modulo(double a, double b, double *out) {
    if (b == 0.0) return 0;
    double m = std::fmod(a, b);
    if (m != 0.0) {  // NaN counts as not zero
        if ((b < 0) != (m < 0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    *out = m;
    return 1;
}

// The host's float floor division: the quotient of a - fmod(a, b) corrected
// toward minus infinity and rounded, a zero result carrying the sign of a / b.
static inline int qel_d_floor_divide(double a, double b, double *out) {
    if (b == 0.0) return 0;
    double m = std::fmod(a, b);
    double d = (a - m) / b;
    if (m != 0.0 && ((b < 0) != (m < 0))) d -= 1.0;
    if (d != 0.0) {  // NaN counts as not zero
        double f = std::floor(d);
        if (d - f > 0.5) f += 1.0;
        *out = f;
    } else {
        *out = std::copysign(0.0, a / b);
    }
    return 1;
}

// The host's float power for the operands where it gives a normal float:
// both finite, a nonzero base, a negative base only with an integral
// exponent (its magnitude raised, the sign restored for an odd exponent).
// Declines everything else, a result out of range or below the smallest
// normal magnitude included, so the general path gives the complex result,
// the ZeroDivisionError and the OverflowError the host gives.
static inline int qel_d_power(double a, double b, double *out) {
    if (!std::isfinite(a) || !std::isfinite(b) || a == 0.0) return 0;
    if (b == 0.0) {
        *out = 1.0;
        return 1;
    }
    bool negate = false;
    if (a < 0.0) {
        if (b != std::floor(b)) return 0;
        a = -a;
        negate = std::fmod(std::fabs(b), 2.0) == 1.0;
    }
    double r = a == 1.0 ? 1.0 : std::pow(a, b);
    double m = std::fabs(r);
    if (!(m >= DBL_MIN && m <= DBL_MAX)) return 0;
    *out = negate ? -r : r;
    return 1;
}

// ---- Kernels with result construction ---------------------------------------
//
// long_fast_<op>_ll and float_fast_<op>_d take decoded operands, the two reuse
// candidates and the place for the result; long_fast_<op> and float_fast_<op>
// take the operand objects and check their kinds first; num_fast_<op> accepts
// either two exact ints or two exact floats.

template <int (*Kernel)(long long, long long, long long *)>
static inline int qel_long_fast_apply(long long a, long long b, PyObject *c1, PyObject *c2,
                                      PyObject **out) {
    long long r;
    if (!Kernel(a, b, &r)) return 0;
    return qel_long_fast_result(r, c1, c2, out);
}

template <int (*Kernel)(double, double, double *)>
static inline int qel_float_fast_apply(double a, double b, PyObject *c1, PyObject *c2,
                                       PyObject **out) {
    double r;
    if (!Kernel(a, b, &r)) return 0;
    return qel_float_fast_result(r, c1, c2, out);
}

#define QEL_LONG_FAST_LL(OP)                                                             \
    static inline int long_fast_##OP##_ll(long long a, long long b, PyObject *c1,      \
                                          PyObject *c2, PyObject **out) {               \
        return qel_long_fast_apply<qel_ll_##OP>(a, b, c1, c2, out);                     \
    }                                                                                   \
    static inline int long_fast_##OP(PyObject *a, PyObject *b, PyObject *c1, PyObject *c2, \
                                     PyObject **out) {                                  \
        long long x, y;                                                                 \
        if (!qel_as_ll2(a, b, &x, &y)) return 0;                                        \
        return long_fast_##OP##_ll(x, y, c1, c2, out);                                  \
    }
QEL_LONG_FAST_LL(add)
QEL_LONG_FAST_LL(subtract)
QEL_LONG_FAST_LL(multiply)
QEL_LONG_FAST_LL(modulo)
QEL_LONG_FAST_LL(floor_divide)
QEL_LONG_FAST_LL(power)
QEL_LONG_FAST_LL(bit_and)
QEL_LONG_FAST_LL(bit_or)
QEL_LONG_FAST_LL(bit_xor)
QEL_LONG_FAST_LL(bit_left)
QEL_LONG_FAST_LL(bit_right)
#undef QEL_LONG_FAST_LL

// Int true division gives a new float (the int candidates are never written):
// declines when the magnitude of a exceeds 2**53 - 1, then a zero divisor,
// then a divisor beyond 2**53 - 1, so both convert to doubles exactly and the
// quotient is correctly rounded as the host's is.
static inline int long_fast_true_divide_ll(long long a, long long b, PyObject *c1, PyObject *c2,
                                           PyObject **out) {
    if (a > QEL_DOUBLE_EXACT_MAX || a < -QEL_DOUBLE_EXACT_MAX) return 0;
    if (b == 0) return 0;
    if (b > QEL_DOUBLE_EXACT_MAX || b < -QEL_DOUBLE_EXACT_MAX) return 0;
    PyObject *res = PyFloat_FromDouble((double)a / (double)b);
    if (!res) return -1;
    *out = res;
    return 1;
}

static inline int long_fast_true_divide(PyObject *a, PyObject *b, PyObject *c1, PyObject *c2,
                                        PyObject **out) {
    long long x, y;
    if (!qel_as_ll2(a, b, &x, &y)) return 0;
    return long_fast_true_divide_ll(x, y, c1, c2, out);
}

#define QEL_FLOAT_FAST_D(OP)                                                               \
    static inline int float_fast_##OP##_d(double a, double b, PyObject *c1, PyObject *c2,  \
                                          PyObject **out) {                                 \
        return qel_float_fast_apply<qel_d_##OP>(a, b, c1, c2, out);                         \
    }                                                                                       \
    static inline int float_fast_##OP(PyObject *a, PyObject *b, PyObject *c1, PyObject *c2, \
                                      PyObject **out) {                                     \
        if (!PyFloat_CheckExact(a) || !PyFloat_CheckExact(b)) return 0;                     \
        return float_fast_##OP##_d(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), c1, c2, out); \
    }                                                                                       \
    static inline int num_fast_##OP(PyObject *a, PyObject *b, PyObject *c1, PyObject *c2,   \
                                    PyObject **out) {                                       \
        if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) return long_fast_##OP(a, b, c1, c2, out); \
        if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))                                 \
            return float_fast_##OP##_d(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), c1, c2, out); \
        return 0;                                                                           \
    }
QEL_FLOAT_FAST_D(add)
QEL_FLOAT_FAST_D(subtract)
QEL_FLOAT_FAST_D(multiply)
QEL_FLOAT_FAST_D(true_divide)
QEL_FLOAT_FAST_D(modulo)
QEL_FLOAT_FAST_D(floor_divide)
#undef QEL_FLOAT_FAST_D

// ---- String kernels ----------------------------------------------------------

// The host's concatenation of two exact str: 1 with the new string, -1 when
// it fails; 0 (nothing made) unless both are exact str.
static inline int str_fast_add(PyObject *a, PyObject *b, PyObject **out) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return 0;
    PyObject *res = PyUnicode_Concat(a, b);
    if (!res) return -1;
    *out = res;
    return 1;
}

// Appends the exact str right to the exact str in *left, extending the left
// string itself when nothing else holds it (as the host's in-place append
// does). The caller hands over its reference in *left, which then holds the
// result. On failure *left still holds the caller's untouched original, so a
// failed append never loses the value being extended. 0, or -1 with the
// exception set.
static inline int str_fast_append(PyObject **left, PyObject *right) {
    PyObject *l = *left;
    Py_ssize_t ll = PyUnicode_GET_LENGTH(l), rl = PyUnicode_GET_LENGTH(right);
    if (rl == 0) return 0;
    if (ll == 0) {
        Py_SETREF(*left, Py_NewRef(right));
        return 0;
    }
    if (ll > PY_SSIZE_T_MAX - rl) [[unlikely]] {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return -1;
    }
    if (PyUnicode_MAX_CHAR_VALUE(right) > PyUnicode_MAX_CHAR_VALUE(l)) {
        PyObject *r = PyUnicode_Concat(l, right);
        if (!r) return -1;
        Py_SETREF(*left, r);
        return 0;
    }
    // The resize extends a string nothing else holds in place, else makes a
    // copy and releases the original; when it fails the original is untouched.
    PyObject *grown = l;
    if (PyUnicode_Resize(&grown, ll + rl) < 0) return -1;
    *left = grown;
    if (PyUnicode_CopyCharacters(grown, ll, right, 0, rl) < 0) [[unlikely]] {
        Py_CLEAR(*left);
        return -1;
    }
    return 0;
}

// Joins n values that are all exact str into one string made in a single
// allocation (one non-empty value is itself the result; none gives the empty
// string). 0 at once, making nothing, when a value is not an exact str; 1
// with the result; -1 with an exception (OverflowError "join() result is too
// long", or a failed allocation or copy).
int str_fast_join(PyObject *const *values, Py_ssize_t n, PyObject **out);

// ---- Comparison and truth kernels ------------------------------------------

// The IEEE comparison LT..GE of two doubles (a NaN compares unequal to
// everything, so NE holds for it).
static inline int qel_double_compare(int op, double a, double b) {
    switch (op) {
    case QEL_COMPARE_LT: return a < b;
    case QEL_COMPARE_LE: return a <= b;
    case QEL_COMPARE_EQ: return a == b;
    case QEL_COMPARE_NE: return a != b;
    case QEL_COMPARE_GT: return a > b;
    case QEL_COMPARE_GE: return a >= b;
    default: return 0;
    }
}

// The comparison LT..GE of two signed 64-bit values. Each comparison's mask
// has bit 0 for less, bit 1 for equal and bit 2 for greater; the ordering of
// a and b is found as (a > b) - (a < b), which cannot overflow as a - b can.
static inline int qel_ll_compare(int op, long long a, long long b) {
    static constexpr uint8_t masks[6] = {1, 3, 2, 5, 4, 6};
    int order = (a > b) - (a < b);
    return (masks[op] >> (order + 1)) & 1;
}

// The comparison LT..GE of two exact str objects, as the host's str
// comparison answers it: equality by qel_str_equal, an ordering by code
// points (PyUnicode_Compare cannot fail or run code on two exact str).
[[gnu::always_inline]] static inline int qel_str_compare(int op, PyObject *a, PyObject *b) {
    if (op == QEL_COMPARE_EQ) return qel_str_equal(a, b);
    if (op == QEL_COMPARE_NE) return !qel_str_equal(a, b);
    return qel_ll_compare(op, a == b ? 0 : PyUnicode_Compare(a, b), 0);
}

// True when an exact int is zero.
static inline bool qel_long_is_zero(PyObject *obj) {
    const PyLongObject *v = reinterpret_cast<const PyLongObject *>(obj);
    return _PyLong_IsCompact(v) && (_PyLong_IsZero(v) || v->long_value.ob_digit[0] == 0);
}

// The truth of an object: 1, 0, or -1 with an exception. True, False, None
// and exact ints are answered without a call.
static inline int qel_object_truth(PyObject *obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    if (PyLong_CheckExact(obj)) return !qel_long_is_zero(obj);
    return PyObject_IsTrue(obj);
}

// The negation of qel_object_truth, by the host's `not` for other objects.
static inline int qel_object_not(PyObject *obj) {
    if (obj == Py_True) return 0;
    if (obj == Py_False || obj == Py_None) return 1;
    if (PyLong_CheckExact(obj)) return qel_long_is_zero(obj);
    return PyObject_Not(obj);
}

// ---- Operators over operand vectors ------------------------------------------
//
// The operands are a borrowed vector and its length; the results are new
// references, or null with an exception set.

// The operator op (a QelOperand) folded left over the operands.
PyObject *qel_operand_reduce(int op, PyObject *const *args, Py_ssize_t n);
// The in-place form of the operator, the first operand being the target.
PyObject *qel_inplace_reduce(int op, PyObject *const *args, Py_ssize_t n);
// The comparison op (a QelCompare) as an object: LT..GE chained over the
// operands, the others over exactly two.
PyObject *qel_compare_reduce(int op, PyObject *const *args, Py_ssize_t n);
// The comparison op as a truth value: 1, 0, or -1 with an exception.
int qel_compare_chain(int op, PyObject *const *args, Py_ssize_t n);
// The comparisons IS .. IS_SUBCLASS over exactly two operands: 1, 0 or -1.
int qel_compare_chain_ext(int op, PyObject *const *args, Py_ssize_t n);
// The concatenation of the str() of each value.
PyObject *QelOperator_BuildStr(PyObject *const *args, Py_ssize_t n);

// The module functions (positional arguments as a vector).
#define QEL_OPERATOR_FUNCTIONS(X)                                                      \
    X(Add) X(Subtract) X(Multiply) X(MatrixMultiply) X(Power) X(TrueDivide)            \
    X(FloorDivide) X(BitwiseAnd) X(BitwiseOr) X(BitwiseXor) X(In) X(NotIn) X(Eq) X(Ne) \
    X(Lt) X(Le) X(Gt) X(Ge)
#define QEL_OPERATOR_DECLARE(NAME) \
    PyObject *QelOperator_##NAME(PyObject *module, PyObject *const *args, Py_ssize_t n);
QEL_OPERATOR_FUNCTIONS(QEL_OPERATOR_DECLARE)
#undef QEL_OPERATOR_DECLARE
