// C-level tests of the operator unit: the int and float kernels with operand
// reuse, the 64-bit and double comparisons, string joining and building, and
// the native operations that Python cannot call directly (modulo, the shifts,
// the in-place forms, the truth-valued chains and the identity, membership
// and instance comparisons). The differential checks against the host reuse
// the helpers of tests/test_operator.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "operator.h"
#include "owned.h"
#include "support.h"

namespace {

using qel::OwnObj;

using qel_test::block_growth;
using qel_test::take_message;

// Fixture for the direct kernel calls. `eval` and `run` come from the base class; the helpers
// below inspect int objects at digit level, because reuse of an operand depends on its reference
// count and digit count as well as on its value.
class Operator : public qel_test::HostTest {
  protected:
    // The text of an object as the checks compare it: a str as it stands,
    // an exception's str(), anything else's repr().
    static std::string str_of(PyObject *obj) {
        // The repr is taken first as the default and then replaced for a str or an exception, so
        // `s` ends up owning exactly one reference whichever form is chosen.
        OwnObj s = OwnObj::steal(PyObject_Repr(obj));
        if (PyUnicode_Check(obj)) s = OwnObj::borrow(obj);
        if (PyExceptionInstance_Check(obj)) s = OwnObj::steal(PyObject_Str(obj));
        // A null here means the chosen conversion raised. The exception is dropped so that
        // producing a failure message does not leave an error pending in the interpreter.
        if (!s) {
            PyErr_Clear();
            return "<str failed>";
        }
        // The returned buffer belongs to the str in `s`; it is copied into the std::string before
        // `s` is released. A str with a lone surrogate has no UTF-8 form and gives null.
        const char *u = PyUnicode_AsUTF8(s.get());
        return u ? u : "<utf8 failed>";
    }

    // A fresh int object of the value: its only reference is the caller's.
    static OwnObj fresh_int(long long v) {
        // Built through arithmetic so that no small-int cache can hand out a
        // shared object for the starting value.
        OwnObj big = OwnObj::steal(PyLong_FromLongLong(v));
        OwnObj zero = OwnObj::steal(PyLong_FromLong(0));
        OwnObj r = OwnObj::steal(PyNumber_Add(big.get(), zero.get()));
        // A count of one is what the reuse tests start from. Values in -5..256 would come back as
        // the host's shared ints and fail here, so callers pass values outside that range.
        EXPECT_EQ(Py_REFCNT(r.get()), 1);
        return r;
    }

    // A value beyond 64 bits would give -1 with an exception set, so this suits only ints that the
    // kernels themselves can produce.
    static long long value_of(PyObject *obj) { return PyLong_AsLongLong(obj); }

    // Digits hold 30 bits here, so 1000 has one digit, 2**40 has two and 2**62 has three. The
    // expectations about which object can hold a result rest on these counts.
    static Py_ssize_t digits_of(PyObject *obj) {
        return _PyLong_DigitCount(reinterpret_cast<PyLongObject *>(obj));
    }
};

// ---- Int decoding ---------------------------------------------------------------

TEST_F(Operator, DecodesIntsOfAtMost63Bits) {
    // The boundary is the magnitude: 2**63 - 1 is accepted with either sign, while -2**63 is
    // declined even though a long long could hold it. The values around 2**30 and 2**60 exercise
    // one, two and three digits.
    struct Case {
        const char *expr;
        int ok;
        long long value;
    } cases[] = {
        {"0", 1, 0},
        {"-1", 1, -1},
        {"2**30 - 1", 1, (1LL << 30) - 1},
        {"2**30", 1, 1LL << 30},
        {"-2**60", 1, -(1LL << 60)},
        {"2**63 - 1", 1, LLONG_MAX},
        {"-(2**63 - 1)", 1, -LLONG_MAX},
        {"2**63", 0, 0},
        {"-2**63", 0, 0},
        {"2**90", 0, 0},
    };
    for (const Case &c : cases) {
        OwnObj v = eval(c.expr);
        // The start value matches no expected result, so a reader that reports success without
        // writing `out` is caught. After a decline the content of `out` is not checked.
        long long out = 12345;
        EXPECT_EQ(qel_long_as_ll(v.get(), &out), c.ok) << c.expr;
        if (c.ok) EXPECT_EQ(out, c.value) << c.expr;
    }
    // Only exact ints are small ints; the digit reader takes any int.
    long long out = 0;
    // True is an instance of an int subclass, so the exact-type check declines it, while the digit
    // reader skips that check and yields 1.
    EXPECT_EQ(qel_long_as_ll(Py_True, &out), 0);
    EXPECT_EQ(qel_long_as_ll_digits(Py_True, &out), 1);
    EXPECT_EQ(out, 1);
    OwnObj one = eval("1"), f = eval("1.0");
    // Both outputs may share one variable because only the return code is examined: two ints
    // succeed, and an int with a float is declined.
    EXPECT_EQ(qel_as_ll2(one.get(), one.get(), &out, &out), 1);
    EXPECT_EQ(qel_as_ll2(one.get(), f.get(), &out, &out), 0);
    // Declining is a plain 0 without an exception; a caller must not treat it as a failure.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Operator, DigitsNeeded) {
    // The argument is an unsigned magnitude. Zero still asks for one digit, the count grows at
    // 2**30 and 2**60, and 2**63, the magnitude of LLONG_MIN, needs three.
    EXPECT_EQ(qel_long_digits_needed(0), 1);
    EXPECT_EQ(qel_long_digits_needed((1ULL << 30) - 1), 1);
    EXPECT_EQ(qel_long_digits_needed(1ULL << 30), 2);
    EXPECT_EQ(qel_long_digits_needed((1ULL << 60) - 1), 2);
    EXPECT_EQ(qel_long_digits_needed(1ULL << 60), 3);
    EXPECT_EQ(qel_long_digits_needed(1ULL << 63), 3);
}

// ---- Int result construction ------------------------------------------------

TEST_F(Operator, WriteKeepsTheHostBitAndCountsOnlyNewDigits) {
    // 2**62 occupies three digits, which is room enough for any 64-bit result, so the writes below
    // stay inside the object's storage.
    OwnObj v = fresh_int(1LL << 62);
    ASSERT_EQ(digits_of(v.get()), 3);
    PyLongObject *lv = reinterpret_cast<PyLongObject *>(v.get());
    // In `lv_tag` the sign sits in the lowest two bits and the digit count starts at bit 3. Bit 2
    // belongs to neither, so a write that rebuilt the whole tag from sign and count would lose it.
    lv->long_value.lv_tag |= 4;
    qel_long_write(v.get(), -1000);
    EXPECT_EQ(lv->long_value.lv_tag & 4, 4u);
    // The bit was set by hand, so it is removed again before the object goes back to ordinary host
    // use. The digit count must then have dropped from three to one for -1000.
    lv->long_value.lv_tag &= ~(uintptr_t)4;
    EXPECT_EQ(digits_of(v.get()), 1);
    EXPECT_EQ(value_of(v.get()), -1000);

    // The values cover both ends of the range, results needing one, two and three digits, and 257
    // and -6, the nearest values outside the host's shared small ints.
    long long values[] = {LLONG_MIN, LLONG_MAX, -LLONG_MAX, 1LL << 60, (1LL << 60) - 1,
                          -(1LL << 30), 257, -6};
    for (long long r : values) {
        OwnObj w = fresh_int(1LL << 62);
        qel_long_write(w.get(), r);
        OwnObj expect = OwnObj::steal(PyLong_FromLongLong(r));
        EXPECT_EQ(PyObject_RichCompareBool(w.get(), expect.get(), Py_EQ), 1) << r;
        // Matching the digit count of a host-built int shows that the write is normalised: 257
        // must leave one digit recorded in an object that used to have three, with no zero digits
        // on top.
        EXPECT_EQ(digits_of(w.get()), digits_of(expect.get())) << r;
    }
    OwnObj w = fresh_int(1LL << 62);
    qel_long_write(w.get(), LLONG_MIN);
    // LLONG_MIN has magnitude 2**63, which is 8 * 2**60, so the third digit is 8. Negating it as a
    // signed value would overflow, which makes it the delicate case for the writer.
    EXPECT_EQ(reinterpret_cast<PyLongObject *>(w.get())->long_value.ob_digit[2], 8u);
}

// An int may be overwritten only if it is an exact int with a single reference, has enough digits
// for the result, and the result lies outside -5..256, since those values must stay the host's
// shared objects.
TEST_F(Operator, ReusableOnlyWhenNothingElseHoldsTheInt) {
    run("class IntSub(int): pass\n");
    OwnObj two = fresh_int(1LL << 40);
    OwnObj one = fresh_int(1000);
    OwnObj three = fresh_int(1LL << 62);
    OwnObj sub = eval("IntSub(10**12)");
    OwnObj flt = eval("1.5 + 1.0");
    // Both objects are confirmed to be unshared, so when they are rejected below the reason is
    // their type and not their reference count.
    ASSERT_EQ(Py_REFCNT(sub.get()), 1);
    ASSERT_EQ(Py_REFCNT(flt.get()), 1);
    OwnObj shared = fresh_int(1LL << 40);
    // This second reference is the sole difference between `shared` and the reusable `two`;
    // overwriting the int would change the value seen through `other`.
    OwnObj other = OwnObj::borrow(shared.get());
    OwnObj cached = eval("200");
    struct Case {
        const char *what;
        // The pointers are borrowed from the owners above, and taking no extra reference matters:
        // one more would make the candidates look shared and turn the expected true results into
        // false.
        PyObject *candidate;
        long long r;
        bool reusable;
    } cases[] = {
        {"no candidate", nullptr, 1000, false},
        {"two digits, 257", two.get(), 257, true},
        {"two digits, 256", two.get(), 256, false},
        {"two digits, -5", two.get(), -5, false},
        {"two digits, -6", two.get(), -6, true},
        {"two digits, two needed", two.get(), 1LL << 59, true},
        {"two digits, three needed", two.get(), 1LL << 60, false},
        {"one digit, one needed", one.get(), (1LL << 30) - 1, true},
        {"one digit, two needed", one.get(), 1LL << 30, false},
        {"three digits, -2**63", three.get(), LLONG_MIN, true},
        {"held elsewhere", shared.get(), 1000, false},
        {"immortal shared int", cached.get(), 1000, false},
        {"immortal bool", Py_True, 1000, false},
        {"int subclass", sub.get(), 1000, false},
        {"float", flt.get(), 1000, false},
    };
    // The check only decides and writes nothing, so the same candidate can serve several rows. For
    // example 2**59 fits the two digits of `two`, while 2**60 needs a third.
    for (const Case &c : cases) EXPECT_EQ(qel_long_reusable(c.candidate, c.r), c.reusable) << c.what;
}

TEST_F(Operator, FastResultTakesFirstThenSecondCandidate) {
    PyObject *out = nullptr;
    {
        // Both candidates qualify, so the first one is overwritten and the second keeps 2**40.
        OwnObj c1 = fresh_int(1LL << 40), c2 = fresh_int(1LL << 40);
        ASSERT_EQ(qel_long_fast_result(5000, c1.get(), c2.get(), &out), 1);
        // When a candidate is reused, `out` is that same object and carries no reference of its
        // own. `c1` still owns it, so `out` is not released here.
        EXPECT_EQ(out, c1.get());
        EXPECT_EQ(value_of(c1.get()), 5000);
        EXPECT_EQ(value_of(c2.get()), 1LL << 40);
    }
    {
        // `keep` raises the count of `c1` to two, which rules it out. The result passes to `c2`,
        // whose one digit is enough for a magnitude of 5000.
        OwnObj c1 = fresh_int(1LL << 40), keep = OwnObj::borrow(c1.get()), c2 = fresh_int(7777);
        ASSERT_EQ(qel_long_fast_result(-5000, c1.get(), c2.get(), &out), 1);
        EXPECT_EQ(out, c2.get());
        EXPECT_EQ(value_of(c1.get()), 1LL << 40);
        EXPECT_EQ(value_of(c2.get()), -5000);
        // A null candidate is skipped. `c2` was already rewritten to -5000 and can be rewritten
        // again, as a fold does with its intermediate result.
        ASSERT_EQ(qel_long_fast_result(6000, nullptr, c2.get(), &out), 1);
        EXPECT_EQ(out, c2.get());
    }
    {
        // A result in -5..256 is the host's shared int; no candidate changes.
        OwnObj c1 = fresh_int(1LL << 40);
        OwnObj cached = eval("100");
        ASSERT_EQ(qel_long_fast_result(100, c1.get(), nullptr, &out), 1);
        EXPECT_EQ(out, cached.get());
        // Unlike a reused candidate, the shared int comes back with a reference that the caller
        // owns and has to give up.
        Py_DECREF(out);
        EXPECT_EQ(value_of(c1.get()), 1LL << 40);
    }
    {
        // No usable candidate: a new int; the shared candidate is untouched.
        OwnObj cached = eval("200");
        OwnObj c1 = fresh_int(1000);
        // 2**50 needs two digits. The first candidate is a shared small int and the second has a
        // single digit, so neither can hold the result.
        ASSERT_EQ(qel_long_fast_result(1LL << 50, cached.get(), c1.get(), &out), 1);
        // A newly created int is owned by the caller, hence the steal.
        OwnObj res = OwnObj::steal(out);
        EXPECT_NE(out, cached.get());
        EXPECT_NE(out, c1.get());
        EXPECT_EQ(value_of(res.get()), 1LL << 50);
        EXPECT_EQ(value_of(cached.get()), 200);
        EXPECT_EQ(value_of(c1.get()), 1000);
    }
}

TEST_F(Operator, FloatResultReusesOnlyAnUnsharedExactFloat) {
    run("class FloatSub(float): pass\n");
    PyObject *out = nullptr;
    // The operands are sums, giving float objects that nothing else holds; the first result below
    // depends on `c1` being unshared.
    OwnObj c1 = eval("0.5 + 1.0"), c2 = eval("0.5 + 2.0");
    ASSERT_EQ(qel_float_fast_result(9.25, c1.get(), c2.get(), &out), 1);
    EXPECT_EQ(out, c1.get());
    EXPECT_EQ(PyFloat_AS_DOUBLE(c1.get()), 9.25);
    // Holding `c1` a second time forces the next result into `c2`, and the 9.25 seen through
    // `keep` must survive.
    OwnObj keep = OwnObj::borrow(c1.get());
    ASSERT_EQ(qel_float_fast_result(3.0, c1.get(), c2.get(), &out), 1);
    EXPECT_EQ(out, c2.get());
    EXPECT_EQ(PyFloat_AS_DOUBLE(c1.get()), 9.25);
    EXPECT_EQ(PyFloat_AS_DOUBLE(c2.get()), 3.0);

    // One candidate is a float subclass with a single reference and the other is an int, so both
    // fail on type and a new exact float must appear. The count is asserted to rule out sharing as
    // the cause.
    OwnObj sub = eval("FloatSub(1.5)"), integer = fresh_int(1LL << 40);
    ASSERT_EQ(Py_REFCNT(sub.get()), 1);
    ASSERT_EQ(qel_float_fast_result(4.0, sub.get(), integer.get(), &out), 1);
    OwnObj res = OwnObj::steal(out);
    EXPECT_TRUE(PyFloat_CheckExact(res.get()));
    EXPECT_EQ(PyFloat_AS_DOUBLE(res.get()), 4.0);
    EXPECT_EQ(PyFloat_AS_DOUBLE(sub.get()), 1.5);
    EXPECT_EQ(value_of(integer.get()), 1LL << 40);
}

// ---- 64-bit kernels -------------------------------------------------------------

TEST_F(Operator, IntKernelsComputeOrDecline) {
    // Each kernel returns 1 after writing the result, or 0 when the result does not fit or the
    // operation is undefined for the operands.
    typedef int (*Kernel)(long long, long long, long long *);
    const long long P62 = 1LL << 62;
    // Overflow is judged on the exact result: -2**62 + -2**62 is LLONG_MIN and fits, while 2**62 +
    // 2**62 is one past LLONG_MAX. The left shift is stricter and declines -2 << 62, although
    // multiplication and power do produce LLONG_MIN.
    struct Case {
        const char *what;
        Kernel fn;
        // Division follows Python and not C: 7 // -2 truncates to -3 in C but must be -4, and 7 %
        // -2 is then -1, because -4 * -2 + -1 is 7. LLONG_MIN // -1 would be 2**63 and is
        // declined.
        long long a, b;
        int ok;
        // For shifts and powers the edges are counts and exponents. A right shift by 100 or 1000
        // exceeds the width of the type, which C leaves undefined, yet must give -1 or 0. 3**39
        // fits and 3**40 does not, and 2**32 to the power 1 must not be declined over a square it
        // does not need.
        long long r;
    } cases[] = {
        {"max + 1", qel_ll_add, LLONG_MAX, 1, 0, 0},
        {"2**62 + 2**62", qel_ll_add, P62, P62, 0, 0},
        {"-2**62 + -2**62", qel_ll_add, -P62, -P62, 1, LLONG_MIN},
        {"-2**62 - 2**62", qel_ll_subtract, -P62, P62, 1, LLONG_MIN},
        {"min + 1 - 2", qel_ll_subtract, LLONG_MIN + 1, 2, 0, 0},
        {"2**62 * 2", qel_ll_multiply, P62, 2, 0, 0},
        {"-2**62 * 2", qel_ll_multiply, -P62, 2, 1, LLONG_MIN},
        {"7 // -2", qel_ll_floor_divide, 7, -2, 1, -4},
        {"-7 // 2", qel_ll_floor_divide, -7, 2, 1, -4},
        {"7 // 2 in 32 bits", qel_ll_floor_divide, 7, 2, 1, 3},
        {"2**40 // 3", qel_ll_floor_divide, 1LL << 40, 3, 1, (1LL << 40) / 3},
        {"x // 0", qel_ll_floor_divide, 5, 0, 0, 0},
        {"min // -1", qel_ll_floor_divide, LLONG_MIN, -1, 0, 0},
        {"7 % -2", qel_ll_modulo, 7, -2, 1, -1},
        {"-7 % 2", qel_ll_modulo, -7, 2, 1, 1},
        {"-6 % 3", qel_ll_modulo, -6, 3, 1, 0},
        {"(2**32-1) % 10", qel_ll_modulo, 4294967295LL, 10, 1, 5},
        {"x % 0", qel_ll_modulo, 5, 0, 0, 0},
        {"1 << 62", qel_ll_bit_left, 1, 62, 1, P62},
        {"1 << 63", qel_ll_bit_left, 1, 63, 0, 0},
        {"-1 << 62", qel_ll_bit_left, -1, 62, 1, -P62},
        {"-2 << 62", qel_ll_bit_left, -2, 62, 0, 0},
        {"-2**62 << 1", qel_ll_bit_left, -P62, 1, 0, 0},
        {"3 << 0", qel_ll_bit_left, 3, 0, 1, 3},
        {"x << -1", qel_ll_bit_left, 3, -1, 0, 0},
        {"x >> -1", qel_ll_bit_right, 3, -1, 0, 0},
        {"-1 >> 100", qel_ll_bit_right, -1, 100, 1, -1},
        {"max >> 1000", qel_ll_bit_right, LLONG_MAX, 1000, 1, 0},
        {"-8 >> 1", qel_ll_bit_right, -8, 1, 1, -4},
        {"2 ** 62", qel_ll_power, 2, 62, 1, P62},
        {"2 ** 63", qel_ll_power, 2, 63, 0, 0},
        {"-2 ** 63", qel_ll_power, -2, 63, 1, LLONG_MIN},
        {"0 ** 0", qel_ll_power, 0, 0, 1, 1},
        {"2 ** -1", qel_ll_power, 2, -1, 0, 0},
        {"3 ** 39", qel_ll_power, 3, 39, 1, 4052555153018976267LL},
        {"3 ** 40", qel_ll_power, 3, 40, 0, 0},
        {"2**32 ** 1", qel_ll_power, 1LL << 32, 1, 1, 1LL << 32},
        {"-1 ** max", qel_ll_power, -1, LLONG_MAX, 1, -1},
        {"and", qel_ll_bit_and, -1, P62, 1, P62},
        {"or", qel_ll_bit_or, LLONG_MIN, 1, 1, LLONG_MIN + 1},
        {"xor", qel_ll_bit_xor, -1, 5, 1, -6},
    };
    for (const Case &c : cases) {
        // The marker value differs from every expected result, so a kernel that returns 1 without
        // storing anything fails the second check.
        long long r = 424242;
        EXPECT_EQ(c.fn(c.a, c.b, &r), c.ok) << c.what;
        if (c.ok) EXPECT_EQ(r, c.r) << c.what;
    }
}

TEST_F(Operator, IntTrueDivisionLimits) {
    // Up to 2**53 - 1 an int converts to a double exactly, so the division is the single rounding
    // step. Beyond the limit on either operand, or with a zero divisor, the kernel declines.
    const long long LIM = (1LL << 53) - 1;
    struct Case {
        long long a, b;
        int ok;
    } cases[] = {{LIM, 3, 1}, {-LIM, 2, 1}, {LIM + 1, 1, 0}, {5, 0, 0}, {1, LIM + 1, 0},
                 {1, -LIM, 1}, {0, -5, 1}};
    for (const Case &c : cases) {
        PyObject *out = nullptr;
        // With no candidates to reuse, a successful call must create a new float, which is why
        // `out` is stolen below.
        EXPECT_EQ(long_fast_true_divide_ll(c.a, c.b, nullptr, nullptr, &out), c.ok) << c.a;
        if (!c.ok) continue;
        OwnObj res = OwnObj::steal(out);
        double expect = (double)c.a / (double)c.b;
        double got = PyFloat_AS_DOUBLE(res.get());
        // The bytes are compared because == would accept 0.0 for -0.0. The case 0 / -5 gives -0.0,
        // and the sign has to be kept.
        EXPECT_EQ(std::memcmp(&expect, &got, sizeof expect), 0) << c.a;
    }
}

TEST_F(Operator, LongCompareCannotOverflow) {
    const long long P62 = 1LL << 62;
    // Pairs such as LLONG_MIN and 1 would overflow if the comparison were done by subtracting, and
    // the wrapped sign would give the wrong order.
    long long values[] = {LLONG_MAX, LLONG_MIN + 1, LLONG_MIN, P62, -P62, P62 + 5, -(P62 + 5),
                          0, 1, -1};
    for (long long a : values) {
        for (long long b : values) {
            // The array is indexed by the selector, so its order has to match QEL_COMPARE_LT to
            // QEL_COMPARE_GE, which run from 0 to 5.
            int expect[6] = {a < b, a <= b, a == b, a != b, a > b, a >= b};
            for (int op = QEL_COMPARE_LT; op <= QEL_COMPARE_GE; op++)
                EXPECT_EQ(qel_ll_compare(op, a, b), expect[op]) << a << " op " << op << " " << b;
        }
    }
}

TEST_F(Operator, DoubleCompareIsIeee) {
    // NaN is in the list because with it five of the six comparisons are false and only != is
    // true, so no operator can be computed as the negation of its opposite, such as >= from <.
    double values[] = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, NAN};
    for (double a : values) {
        for (double b : values) {
            int expect[6] = {a < b, a <= b, a == b, a != b, a > b, a >= b};
            for (int op = QEL_COMPARE_LT; op <= QEL_COMPARE_GE; op++)
                EXPECT_EQ(qel_double_compare(op, a, b), expect[op]) << a << " op " << op << " " << b;
        }
    }
    // These two pairs are stated outright because a bytewise comparison would get both wrong: the
    // zeros differ in their sign bit yet are equal, and a NaN is unequal even to itself.
    EXPECT_EQ(qel_double_compare(QEL_COMPARE_EQ, -0.0, 0.0), 1);
    EXPECT_EQ(qel_double_compare(QEL_COMPARE_NE, NAN, NAN), 1);
}

// ---- Double kernels against the host's float arithmetic ------------------------

static bool same_double(double x, double y) {
    // Two NaNs count as equal whatever their sign and payload bits. Everything else is compared by
    // bytes, so that 0.0 and -0.0 are kept apart.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

TEST_F(Operator, DoubleKernelsMatchTheHost) {
    typedef int (*Kernel)(double, double, double *);
    struct Op {
        const char *name;
        Kernel fn;
        PyObject *(*host)(PyObject *, PyObject *);
        // Set for the operations where the host raises on a zero divisor. The kernel signals that
        // case by returning 0 and leaves the exception to its caller.
        bool declines_zero;
    } ops[] = {
        {"+", qel_d_add, PyNumber_Add, false},
        {"-", qel_d_subtract, PyNumber_Subtract, false},
        {"*", qel_d_multiply, PyNumber_Multiply, false},
        {"/", qel_d_true_divide, PyNumber_TrueDivide, true},
        {"%", qel_d_modulo, PyNumber_Remainder, true},
        {"//", qel_d_floor_divide, PyNumber_FloorDivide, true},
    };
    // The values mix signed zeros, infinities, NaN, the smallest subnormal, and magnitudes near
    // the top of the range where a product overflows to infinity. Opposite signs, such as -7.5
    // with 2.0, test the floor adjustment of // and %.
    double values[] = {0.0,  -0.0, 1.0,   -1.0,  0.5,      2.5,      -7.5,     7.5,    3.0,
                       -3.0, 2.0,  -2.0,  1e308, -1e308,   5e-324,   INFINITY, -INFINITY,
                       NAN,  1e16, 0.1,   -0.3,  9007199254740993.0};
    for (const Op &op : ops) {
        for (double a : values) {
            for (double b : values) {
                double r = 0;
                int ok = op.fn(a, b, &r);
                OwnObj x = OwnObj::steal(PyFloat_FromDouble(a));
                OwnObj y = OwnObj::steal(PyFloat_FromDouble(b));
                OwnObj host = OwnObj::steal(op.host(x.get(), y.get()));
                // The comparison also matches -0.0, which the host rejects as a divisor just as it
                // does 0.0.
                if (op.declines_zero && b == 0.0) {
                    EXPECT_EQ(ok, 0) << a << op.name << b;
                    EXPECT_EQ(host.get(), nullptr);
                    // The host's exception is expected here and must be cleared, or the next host
                    // call would run with an error already pending.
                    PyErr_Clear();
                    continue;
                }
                ASSERT_NE(host.get(), nullptr) << a << op.name << b;
                EXPECT_EQ(ok, 1);
                // The host's result is the reference, so a kernel must agree on the sign of zero
                // as well as on the value.
                EXPECT_TRUE(same_double(r, PyFloat_AS_DOUBLE(host.get())))
                    << a << " " << op.name << " " << b << ": " << r << " host "
                    << PyFloat_AS_DOUBLE(host.get());
            }
        }
    }
}

TEST_F(Operator, ObjectKernelsCheckKinds) {
    run("class IntSub(int): pass\n");
    // The operands give one reason to decline per kind: a float beside an int, an int subclass,
    // and 10**30, which is an exact int but wider than 63 bits.
    OwnObj i = eval("7"), f = eval("2.0"), s = eval("IntSub(3)"), b = eval("10**30");
    PyObject *out = nullptr;
    EXPECT_EQ(num_fast_add(i.get(), f.get(), nullptr, nullptr, &out), 0);
    EXPECT_EQ(num_fast_add(i.get(), s.get(), nullptr, nullptr, &out), 0);
    // A bool is declined like the int subclass, since the kernels accept exact types only.
    EXPECT_EQ(num_fast_add(Py_True, i.get(), nullptr, nullptr, &out), 0);
    EXPECT_EQ(num_fast_add(i.get(), b.get(), nullptr, nullptr, &out), 0);
    EXPECT_EQ(long_fast_bit_and(f.get(), f.get(), nullptr, nullptr, &out), 0);
    // The float kernel does not convert an int operand; mixed pairs are declined in either kernel
    // family.
    EXPECT_EQ(float_fast_modulo(i.get(), f.get(), nullptr, nullptr, &out), 0);
    ASSERT_EQ(num_fast_true_divide(i.get(), i.get(), nullptr, nullptr, &out), 1);
    OwnObj q = OwnObj::steal(out);
    // True division of two ints has to give a float even when it is exact, as 7 / 7 is.
    EXPECT_TRUE(PyFloat_CheckExact(q.get()));
    ASSERT_EQ(num_fast_floor_divide(f.get(), f.get(), nullptr, nullptr, &out), 1);
    OwnObj d = OwnObj::steal(out);
    EXPECT_EQ(PyFloat_AS_DOUBLE(d.get()), 1.0);
    // None of the declined calls above may leave an exception behind, because 0 tells the caller
    // to try another way.
    EXPECT_FALSE(PyErr_Occurred());
}

// ---- Truth ------------------------------------------------------------------------

TEST_F(Operator, Truth) {
    // `Bad` raises from its truth test and so exercises the error result; `IntSub` inherits int's
    // truth while failing an exact-type check.
    run("class Bad:\n    def __bool__(self): raise ValueError('no truth')\n"
        "class IntSub(int): pass\n");
    struct Case {
        const char *expr;
        int truth;
    } cases[] = {{"True", 1}, {"False", 0}, {"None", 0}, {"0", 0}, {"1", 1},
                 {"-1", 1},   {"2**70", 1}, {"-2**70", 1}, {"[]", 0},  {"[0]", 1},
                 {"0.0", 0},  {"IntSub(0)", 0}, {"IntSub(2)", 1}, {"''", 0}};
    for (const Case &c : cases) {
        OwnObj v = eval(c.expr);
        EXPECT_EQ(qel_object_truth(v.get()), c.truth) << c.expr;
        // Negation swaps 0 and 1. The error value is checked separately below, since applying 1 -
        // x to -1 would give 2.
        EXPECT_EQ(qel_object_not(v.get()), 1 - c.truth) << c.expr;
    }
    OwnObj zero = eval("0"), big = eval("2**70");
    EXPECT_TRUE(qel_long_is_zero(zero.get()));
    EXPECT_FALSE(qel_long_is_zero(big.get()));
    OwnObj bad = eval("Bad()");
    // Truth has three outcomes: 0, 1, and -1 with an exception set. `qel_object_not` must pass the
    // -1 through unchanged, with the original exception.
    EXPECT_EQ(qel_object_truth(bad.get()), -1);
    EXPECT_EQ(take_message(PyExc_ValueError), "no truth");
    EXPECT_EQ(qel_object_not(bad.get()), -1);
    EXPECT_EQ(take_message(PyExc_ValueError), "no truth");
}

// ---- Strings --------------------------------------------------------------------

TEST_F(Operator, JoinKeepsTheWidestKind) {
    struct Case {
        const char *values;
        const char *expect;
        // The host reports the upper bound of the string's storage class, not its largest
        // character: 127, 255, 65535 or 0x10FFFF. 'é' therefore gives 255.
        Py_UCS4 maxchar;
    } cases[] = {
        {"['ab', 'c']", "abc", 127},
        {"['a', '', '\\xe9']", "a\xc3\xa9", 255},
        {"['\\xe9', '\\u20ac', 'z']", "\xc3\xa9\xe2\x82\xac" "z", 65535},
        {"['a', '\\U0001f600', '\\xe9']", "a\xf0\x9f\x98\x80\xc3\xa9", 0x10FFFF},
    };
    for (const Case &c : cases) {
        OwnObj list = eval(c.values);
        PyObject *out = nullptr;
        // The item pointers are borrowed from the list, so `list` has to stay alive until the call
        // has returned.
        ASSERT_EQ(str_fast_join(PySequence_Fast_ITEMS(list.get()), PyList_GET_SIZE(list.get()), &out),
                  1)
            << c.values;
        OwnObj res = OwnObj::steal(out);
        // The storage class must equal that of the widest part wherever it stands: in the last row
        // the emoji is in the middle, between narrower strings. A result stored too wide would
        // break the host's rule that equal strings share one form.
        EXPECT_EQ(PyUnicode_MAX_CHAR_VALUE(res.get()), c.maxchar) << c.values;
        EXPECT_STREQ(PyUnicode_AsUTF8(res.get()), c.expect) << c.values;
    }
}

TEST_F(Operator, JoinShortCases) {
    // With a single non-empty part there is nothing to build, so that very object is returned.
    OwnObj one = eval("['', 'abc', '']");
    PyObject **items = PySequence_Fast_ITEMS(one.get());
    PyObject *out = nullptr;
    ASSERT_EQ(str_fast_join(items, 3, &out), 1);
    EXPECT_EQ(out, items[1]);
    // The returned part carries a new reference in addition to the one held by the list, and it
    // has to be released.
    Py_DECREF(out);

    OwnObj none = eval("['', '']");
    ASSERT_EQ(str_fast_join(PySequence_Fast_ITEMS(none.get()), 2, &out), 1);
    EXPECT_EQ(PyUnicode_GET_LENGTH(out), 0);
    Py_DECREF(out);
    // A null array is acceptable when the count is zero; the result is the empty string, not a
    // decline.
    ASSERT_EQ(str_fast_join(nullptr, 0, &out), 1);
    EXPECT_EQ(PyUnicode_GET_LENGTH(out), 0);
    Py_DECREF(out);

    run("class StrSub(str): pass\n");
    OwnObj mixed = eval("['a', StrSub('b')]"), num = eval("['a', 1]");
    // Cleared first because the earlier calls left an old pointer in it. The check below can then
    // show that a declined join does not write `out`.
    out = nullptr;
    EXPECT_EQ(str_fast_join(PySequence_Fast_ITEMS(mixed.get()), 2, &out), 0);
    EXPECT_EQ(str_fast_join(PySequence_Fast_ITEMS(num.get()), 2, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Operator, JoinRefusesATooLongResult) {
    // Two real strings whose recorded lengths are made to sum past the
    // largest size; the lengths are checked before anything is copied.
    OwnObj a = OwnObj::steal(PyUnicode_FromString("ab"));
    OwnObj b = OwnObj::steal(PyUnicode_FromString("cd"));
    PyASCIIObject *sa = reinterpret_cast<PyASCIIObject *>(a.get());
    PyASCIIObject *sb = reinterpret_cast<PyASCIIObject *>(b.get());
    // The true lengths are saved because the host relies on the field when it later handles and
    // frees these strings.
    Py_ssize_t la = sa->length, lb = sb->length;
    // Each length is PY_SSIZE_T_MAX / 2 + 1, so two of them add up to PY_SSIZE_T_MAX + 1, the
    // smallest total that no longer fits.
    sa->length = PY_SSIZE_T_MAX / 2 + 1;
    sb->length = PY_SSIZE_T_MAX / 2 + 1;
    PyObject *values[] = {a.get(), b.get()};
    PyObject *out = nullptr;
    int rc = str_fast_join(values, 2, &out);
    // The lengths are put back before the first assertion, so no path leaves the test with a str
    // whose header disagrees with its storage.
    sa->length = la;
    sb->length = lb;
    // Unlike the 0 for unsuitable operands, -1 reports a real failure and comes with an exception
    // set.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(take_message(PyExc_OverflowError), "join() result is too long");
}

TEST_F(Operator, AppendExtendsOrCopies) {
    OwnObj left = eval("'ab' + 'c'"), right = eval("'d'");
    // The append works on a pointer to an owned reference and may replace the object behind it.
    // `release` hands the reference to `s`, so that no OwnObj is left pointing at a string that
    // has moved.
    PyObject *s = left.release();
    ASSERT_EQ(str_fast_append(&s, right.get()), 0);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), "abcd");
    // With a second holder the string may not be extended in place. `s` must move on to a new
    // object while `keep` still reads "abcd".
    OwnObj keep = OwnObj::borrow(s);
    ASSERT_EQ(str_fast_append(&s, right.get()), 0);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), "abcdd");
    EXPECT_STREQ(PyUnicode_AsUTF8(keep.get()), "abcd");
    // `s` is a raw owned pointer after the release above, so it is freed by hand.
    Py_DECREF(s);

    OwnObj a = eval("'x'"), b = eval("'y'"), n = eval("1");
    PyObject *out = nullptr;
    ASSERT_EQ(str_fast_add(a.get(), b.get(), &out), 1);
    EXPECT_STREQ(PyUnicode_AsUTF8(out), "xy");
    Py_DECREF(out);
    // A non-str operand is declined with 0, as in the join.
    EXPECT_EQ(str_fast_add(a.get(), n.get(), &out), 0);
}

TEST_F(Operator, BuildStr) {
    // `Sub` returns a str subclass from `__str__`, which the host permits, and `Bad` fails in it.
    // Both reach the builder through the conversion step.
    run("class StrSub(str): pass\n"
        "class Sub:\n    def __str__(self): return StrSub('sub')\n"
        "class Bad:\n    def __str__(self): raise ValueError('no str')\n");
    OwnObj empty = OwnObj::steal(QelOperator_BuildStr(nullptr, 0));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(PyUnicode_GET_LENGTH(empty.get()), 0);

    // Values that are not str go through str(), so [1, 'a', 2.5, None] becomes "1a2.5None". The
    // rows with `StrSub` and `Sub` check that a subclass does not slip through into the result.
    struct Case {
        const char *values;
        const char *expect;
    } cases[] = {
        {"[42]", "42"},
        {"['a', 'b', 'c']", "abc"},
        {"[1, 'a', 2.5, None]", "1a2.5None"},
        {"[Sub(), 'x', '\\u20ac']", "subx\xe2\x82\xac"},
        {"[StrSub('p'), 'q']", "pq"},
        {"[[1], (2,)]", "[1](2,)"},
    };
    for (const Case &c : cases) {
        OwnObj list = eval(c.values);
        OwnObj res = OwnObj::steal(QelOperator_BuildStr(PySequence_Fast_ITEMS(list.get()),
                                                        PyList_GET_SIZE(list.get())));
        ASSERT_NE(res.get(), nullptr) << c.values;
        // The result must be an exact str even when its parts are subclass instances.
        EXPECT_TRUE(PyUnicode_CheckExact(res.get())) << c.values;
        EXPECT_STREQ(PyUnicode_AsUTF8(res.get()), c.expect) << c.values;
    }
    OwnObj one = eval("['kept']");
    PyObject *item = PyList_GET_ITEM(one.get(), 0);
    OwnObj same = OwnObj::steal(QelOperator_BuildStr(&item, 1));
    // A single exact str is returned as the same object. The steal is right because the call gives
    // out a new reference beside the one the list holds.
    EXPECT_EQ(same.get(), item);

    // The failure comes from the middle item, after 1 has already been converted, so the builder
    // has a finished part to release on its way out.
    OwnObj bad = eval("[1, Bad(), 'x']");
    EXPECT_EQ(QelOperator_BuildStr(PySequence_Fast_ITEMS(bad.get()), 3), nullptr);
    EXPECT_EQ(take_message(PyExc_ValueError), "no str");
    // The failing and the succeeding build both run inside the measured call, so a part left
    // unreleased on either path shows up as block growth.
    EXPECT_LT(block_growth([&] {
                  PyObject *r = QelOperator_BuildStr(PySequence_Fast_ITEMS(bad.get()), 3);
                  if (!r) PyErr_Clear();
                  Py_XDECREF(r);
                  OwnObj ok = eval("[1, 'a', Sub()]");
                  Py_XDECREF(QelOperator_BuildStr(PySequence_Fast_ITEMS(ok.get()), 3));
              }),
              20);
}

// ---- Native operations against the host ------------------------------------------

// Calls one native operation from Python: self is kind * 100 + op (kind 0
// operand, 1 in-place, 2 truth-valued chain, 3 comparison object).
PyObject *call_native(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    // The bound int carries both numbers: 203, for example, is kind 2 with op 3, the truth-valued
    // chain for !=. This works while selectors stay within 0..99.
    long code = PyLong_AsLong(self);
    int op = (int)(code % 100);
    switch (code / 100) {
    case 0: return qel_operand_reduce(op, args, n);
    case 1: return qel_inplace_reduce(op, args, n);
    case 2: {
        // The chain answers with a C int, so it is converted here. A negative value becomes null,
        // which lets the exception already set reach the Python caller.
        int r = qel_compare_chain(op, args, n);
        return r < 0 ? nullptr : PyBool_FromLong(r);
    }
    default: return qel_compare_reduce(op, args, n);
    }
}

// The function object keeps a pointer to this definition, so it must outlive every function made
// from it, hence the namespace scope. The cast through `void (*)(void)` bridges the differing
// fast-call signature.
PyMethodDef native_def = {"native", reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)(void)>(call_native)),
                          METH_FASTCALL, nullptr};

// Fixture for comparing native operations with the host through the Python helpers, which it
// imports as `T` into the globals that `eval` uses.
class OperatorNative : public Operator {
  protected:
    void SetUp() override {
        Operator::SetUp();
        // Lists are left out of the immutable sets because an in-place operation would change
        // them, and the value tables are shared between all the pairs being tried.
        run("import tests.test_operator as T\n"
            "IMMUTABLE = [v for v in T.VALUES if not isinstance(v, list)]\n"
            "FOLD_IMMUTABLE = [v for v in T.FOLD_VALUES if not isinstance(v, list)]\n");
    }

    void TearDown() override {
        // This runs before the base class is torn down because it still needs the interpreter. An
        // overwritten operand would spoil later comparisons, so the helper's list must be empty
        // after each test.
        OwnObj bad = eval("T.shared_objects_unchanged()");
        if (bad) EXPECT_EQ(PyList_GET_SIZE(bad.get()), 0) << str_of(bad.get());
        Operator::TearDown();
    }

    void bind_native(int kind, int op) {
        // The kind and op are packed into the function's self object, the form that `call_native`
        // unpacks.
        OwnObj self = OwnObj::steal(PyLong_FromLong(kind * 100 + op));
        OwnObj f = OwnObj::steal(PyCFunction_New(&native_def, self.get()));
        ASSERT_NE(f.get(), nullptr);
        // The dictionary takes its own reference, so the function outlives `f`. Binding the next
        // operation simply replaces the old entry.
        ASSERT_EQ(PyDict_SetItemString(globals_, "native", f.get()), 0);
    }

    // Runs a mismatch finder of tests/test_operator.py and expects no
    // mismatch; `expr` sees `native` and `op`.
    void expect_no_mismatch(int kind, int op, const char *expr) {
        // Binding comes first because the expression looks up `native` and `op` by name when it is
        // evaluated.
        bind_native(kind, op);
        OwnObj code = OwnObj::steal(PyLong_FromLong(op));
        ASSERT_EQ(PyDict_SetItemString(globals_, "op", code.get()), 0);
        OwnObj bad = eval(expr);
        ASSERT_NE(bad.get(), nullptr);
        EXPECT_EQ(PyList_GET_SIZE(bad.get()), 0)
            << "kind " << kind << " op " << op << ": " << PyList_GET_SIZE(bad.get())
            << " mismatches, first: "
            << (PyList_GET_SIZE(bad.get()) ? str_of(PyList_GET_ITEM(bad.get(), 0)) : "");
    }
};

TEST_F(OperatorNative, OperandPairsMatchTheHost) {
    // One number selects both the native operation and the entry in `T.OPERAND_CODES`, so the two
    // orders have to agree.
    for (int op = 0; op < QEL_OPERAND_COUNT; op++)
        expect_no_mismatch(0, op, "T.binary_mismatches(native, T.OPERAND_CODES[op])");
}

TEST_F(OperatorNative, OperandFoldsMatchTheHost) {
    for (int op = 0; op < QEL_OPERAND_COUNT; op++) {
        // Power does not fold: it takes two operands, or three with the last as modulus, so longer
        // lists would be rejected by count.
        if (op == QEL_OPERAND_POWER) continue;
        expect_no_mismatch(0, op, "T.fold_mismatches(native, T.OPERAND_CODES[op])");
    }
}

TEST_F(OperatorNative, InplaceMatchesTheHost) {
    for (int op = 0; op < QEL_OPERAND_COUNT; op++) {
        // The immutable values are passed explicitly, since the default set would let += and its
        // relatives modify shared lists.
        expect_no_mismatch(1, op, "T.binary_mismatches(native, T.INPLACE_CODES[op], IMMUTABLE)");
        // In-place power accepts exactly two operands, so there is no fold to compare.
        if (op == QEL_OPERAND_POWER) continue;
        expect_no_mismatch(1, op,
                           "T.fold_mismatches(native, T.INPLACE_CODES[op], FOLD_IMMUTABLE)");
    }
}

TEST_F(OperatorNative, CompareChainsMatchTheHost) {
    for (int op = QEL_COMPARE_LT; op <= QEL_COMPARE_GE; op++) {
        // Kind 2 checks chains of several operands by truth value, while kind 3 below checks pairs
        // and compares the result object itself, which need not be a bool.
        expect_no_mismatch(2, op,
                           "T.chain_truth_mismatches(native, T.COMPARE_CODES[op], T.FOLD_VALUES)");
        expect_no_mismatch(3, op, "T.binary_mismatches(native, T.COMPARE_CODES[op])");
    }
}

TEST_F(OperatorNative, InplaceTargetsTheFirstOperand) {
    // `first` is a second name for the list, used at the end to show that `target` is still the
    // same object.
    run("target = [1]\nfirst = target\n");
    OwnObj vals = eval("[target, [2], [3]]");
    PyObject **items = PySequence_Fast_ITEMS(vals.get());
    // The plain addition of three lists must build a new list. The length check that follows shows
    // `target` still has its single element, although the fold extended an intermediate.
    OwnObj sum = OwnObj::steal(qel_operand_reduce(QEL_OPERAND_ADD, items, 3));
    OwnObj length = eval("len(target)");
    EXPECT_EQ(PyLong_AsLong(length.get()), 1);
    // The in-place form extends the first operand twice, from [1] to [1, 2] to [1, 2, 3], and
    // returns that operand with a new reference.
    OwnObj res = OwnObj::steal(qel_inplace_reduce(QEL_OPERAND_ADD, items, 3));
    EXPECT_EQ(res.get(), items[0]);
    OwnObj ok = eval("target == [1, 2, 3] and first is target");
    EXPECT_EQ(ok.get(), Py_True);
}

TEST_F(OperatorNative, OtherComparisons) {
    run("class A: pass\nclass B(A): pass\nb = B()\n");
    struct Case {
        int op;
        const char *values;
        // The expected singletons are compared by identity, so a result that is merely truthy does
        // not pass.
        PyObject *expect;
    } cases[] = {
        {QEL_COMPARE_IS, "[b, b]", Py_True},
        {QEL_COMPARE_IS, "[1.5, 2.5]", Py_False},
        {QEL_COMPARE_IS_NOT, "[b, b]", Py_False},
        {QEL_COMPARE_IN, "[1, [0, 1]]", Py_True},
        {QEL_COMPARE_NOT_IN, "[1, [0, 1]]", Py_False},
        {QEL_COMPARE_NOT_IN, "['z', 'abc']", Py_True},
        {QEL_COMPARE_IS_INSTANCE, "[b, A]", Py_True},
        {QEL_COMPARE_IS_INSTANCE, "[b, (int, str)]", Py_False},
        {QEL_COMPARE_IS_SUBCLASS, "[B, A]", Py_True},
        {QEL_COMPARE_IS_SUBCLASS, "[A, B]", Py_False},
    };
    for (const Case &c : cases) {
        OwnObj list = eval(c.values);
        PyObject **items = PySequence_Fast_ITEMS(list.get());
        // The operand order is that of the Python expression: the item comes before the container
        // for membership, and the object or class before the class or tuple.
        OwnObj res = OwnObj::steal(qel_compare_reduce(c.op, items, 2));
        EXPECT_EQ(res.get(), c.expect) << c.op << " " << c.values;
        // The chain form must give the same answer as 0 or 1, so both entry points are checked on
        // the same operands.
        EXPECT_EQ(qel_compare_chain(c.op, items, 2), c.expect == Py_True) << c.op << c.values;
    }
    struct Err {
        int op;
        const char *values;
        PyObject *type;
        const char *message;
    } errors[] = {
        {QEL_COMPARE_IN, "[1, 5]", PyExc_TypeError, "argument of type 'int' is not iterable"},
        {QEL_COMPARE_NOT_IN, "[1, 5]", PyExc_TypeError, "argument of type 'int' is not iterable"},
        {QEL_COMPARE_IS_INSTANCE, "[1, 5]", PyExc_TypeError,
         "isinstance() arg 2 must be a type, a tuple of types, or a union"},
        {QEL_COMPARE_IS_SUBCLASS, "[1, int]", PyExc_TypeError, "issubclass() arg 1 must be a class"},
    };
    for (const Err &e : errors) {
        OwnObj list = eval(e.values);
        PyObject **items = PySequence_Fast_ITEMS(list.get());
        // The same error must surface through both routes, as -1 from the chain form and as null
        // from the reducing form. The message is taken after each call so that the second starts
        // without a pending error.
        EXPECT_EQ(qel_compare_chain_ext(e.op, items, 2), -1);
        EXPECT_EQ(take_message(e.type), e.message) << e.op;
        EXPECT_EQ(qel_compare_reduce(e.op, items, 2), nullptr);
        EXPECT_EQ(take_message(e.type), e.message) << e.op;
    }
}

TEST_F(OperatorNative, CountAndSelectorErrors) {
    OwnObj list = eval("[1, 2, 3, 4]");
    // The pointer is borrowed from `list`, which has four items, so the largest count used below
    // stays within the array. The lambdas capture `v` by reference and run before the test ends.
    PyObject **v = PySequence_Fast_ITEMS(list.get());
    struct Case {
        // Returns true if the call failed in its own manner: null from a reducing function, -1
        // from a chain.
        std::function<bool()> call;
        PyObject *type;
        // An unknown selector is a SystemError and a wrong operand count is a TypeError.
        // `qel_compare_chain_ext` also refuses QEL_COMPARE_GE, a selector that the general chain
        // accepts.
        const char *message;
    } cases[] = {
        {[&] { return !qel_operand_reduce(13, v, 2); }, PyExc_SystemError, "bad operand op-type: 13"},
        {[&] { return !qel_operand_reduce(-1, v, 2); }, PyExc_SystemError, "bad operand op-type: -1"},
        {[&] { return !qel_inplace_reduce(13, v, 2); }, PyExc_SystemError,
         "bad inplace operand op-type: 13"},
        {[&] { return !qel_compare_reduce(12, v, 2); }, PyExc_SystemError,
         "bad comparison selector: 12"},
        {[&] { return !qel_compare_reduce(-1, v, 2); }, PyExc_SystemError,
         "bad comparison selector: -1"},
        {[&] { return qel_compare_chain(12, v, 2) == -1; }, PyExc_SystemError,
         "bad comparison selector: 12"},
        {[&] { return qel_compare_chain_ext(QEL_COMPARE_GE, v, 2) == -1; }, PyExc_SystemError,
         "bad comparison selector: 5"},
        {[&] { return !qel_operand_reduce(QEL_OPERAND_MODULO, v, 0); }, PyExc_TypeError,
         "% requires at least 2 positional arguments"},
        {[&] { return !qel_operand_reduce(QEL_OPERAND_BIT_LEFT, v, 1); }, PyExc_TypeError,
         "<< requires at least 2 positional arguments"},
        {[&] { return !qel_operand_reduce(QEL_OPERAND_POWER, v, 4); }, PyExc_TypeError,
         "** requires 2 or 3 positional arguments"},
        {[&] { return !qel_inplace_reduce(QEL_OPERAND_ADD, v, 0); }, PyExc_TypeError,
         "+= requires at least 2 positional arguments"},
        {[&] { return !qel_inplace_reduce(QEL_OPERAND_SUBTRACT, v, 1); }, PyExc_TypeError,
         "-= requires at least 2 positional arguments"},
        {[&] { return !qel_inplace_reduce(QEL_OPERAND_BIT_RIGHT, v, 1); }, PyExc_TypeError,
         ">>= requires at least 2 positional arguments"},
        {[&] { return !qel_inplace_reduce(QEL_OPERAND_POWER, v, 3); }, PyExc_TypeError,
         "**= requires exactly 2 positional arguments"},
        {[&] { return !qel_compare_reduce(QEL_COMPARE_IS, v, 3); }, PyExc_TypeError,
         "is requires 2 positional arguments"},
        {[&] { return qel_compare_chain(QEL_COMPARE_IS_NOT, v, 1) == -1; }, PyExc_TypeError,
         "is-not requires 2 positional arguments"},
        {[&] { return qel_compare_chain(QEL_COMPARE_IS_INSTANCE, v, 3) == -1; }, PyExc_TypeError,
         "instance? requires 2 positional arguments"},
        {[&] { return !qel_compare_reduce(QEL_COMPARE_IS_SUBCLASS, v, 0); }, PyExc_TypeError,
         "subclass? requires 2 positional arguments"},
        {[&] { return !qel_compare_reduce(QEL_COMPARE_IN, v, 1); }, PyExc_TypeError,
         "in requires 2 positional arguments"},
        {[&] { return qel_compare_chain(QEL_COMPARE_LT, v, 1) == -1; }, PyExc_TypeError,
         "< requires at least 2 positional arguments"},
        {[&] { return qel_compare_chain(QEL_COMPARE_NE, v, 0) == -1; }, PyExc_TypeError,
         "!= requires at least 2 positional arguments"},
    };
    for (const Case &c : cases) {
        // The failure result and the exception are checked together, because a null or -1 without
        // an exception set would break the host's calling rules.
        EXPECT_TRUE(c.call()) << c.message;
        EXPECT_EQ(take_message(c.type), c.message);
    }
}

TEST_F(OperatorNative, ThreeOperandPowerAndInplacePower) {
    OwnObj list = eval("[2, 10, 1000]");
    PyObject **v = PySequence_Fast_ITEMS(list.get());
    // The third operand is the modulus: 2**10 is 1024, and 1024 % 1000 is 24. Folding it as a
    // chain of powers would give a different number.
    OwnObj r3 = OwnObj::steal(qel_operand_reduce(QEL_OPERAND_POWER, v, 3));
    EXPECT_EQ(PyLong_AsLong(r3.get()), 24);
    // The count of 2 leaves the modulus out, so the result is the full 1024.
    OwnObj r2 = OwnObj::steal(qel_inplace_reduce(QEL_OPERAND_POWER, v, 2));
    EXPECT_EQ(PyLong_AsLong(r2.get()), 1024);
    OwnObj neg = eval("[2, -2]");
    // A negative exponent is outside the int kernel, which declines it, and the host's answer is a
    // float: 2 ** -2 is 0.25.
    OwnObj rf = OwnObj::steal(qel_inplace_reduce(QEL_OPERAND_POWER, PySequence_Fast_ITEMS(neg.get()), 2));
    EXPECT_EQ(PyFloat_AsDouble(rf.get()), 0.25);
}

// ---- Allocation in folds -------------------------------------------------------------

PyMemAllocatorEx counted_orig;
// Shared by the hooks below and reset at the start of each measurement, so measurements must not
// be nested.
long counted_allocs = 0;

void *counted_malloc(void *ctx, size_t n) {
    counted_allocs++;
    // The call is forwarded with the original allocator's own context, not with the `ctx` given to
    // this hook, which is null.
    return counted_orig.malloc(counted_orig.ctx, n);
}
void *counted_calloc(void *ctx, size_t k, size_t n) {
    // Zeroed blocks count like plain ones, so it does not matter which of the two calls an object
    // is created through.
    counted_allocs++;
    return counted_orig.calloc(counted_orig.ctx, k, n);
}
void *counted_realloc(void *ctx, void *p, size_t n) {
    // Resizing is forwarded without counting, because the tests measure how many new blocks a fold
    // asks for.
    return counted_orig.realloc(counted_orig.ctx, p, n);
}
void counted_free(void *ctx, void *p) { counted_orig.free(counted_orig.ctx, p); }

// Object-domain allocations made by fn.
long object_allocations(const std::function<void()> &fn) {
    PyMemAllocatorEx counting = {nullptr, counted_malloc, counted_calloc, counted_realloc,
                                 counted_free};
    // The original allocator has to be saved before the hooks are installed, since they forward to
    // it from their first call.
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &counted_orig);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &counting);
    counted_allocs = 0;
    fn();
    // Blocks obtained during the measurement can be freed after this point, because the hooks
    // passed the original allocator's pointers through unchanged.
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &counted_orig);
    return counted_allocs;
}

TEST_F(Operator, FoldOfSmallIntsAllocatesOnce) {
    struct Case {
        int op;
        const char *values;
        const char *expect;
        // One allocation is the ideal: the first step creates an intermediate that nothing else
        // holds, and the later steps overwrite it. It needs enough digits from the start, as in
        // 2**40 + 2**41, where two digits suffice up to the final sum.
        long allocations;
    } cases[] = {
        {QEL_OPERAND_ADD, "[2**40, 2**41, 2**42, 2**43, 2**44, 2**45]", "sum([2**40, 2**41, 2**42, 2**43, 2**44, 2**45])", 1},
        {QEL_OPERAND_SUBTRACT, "[2**62, 2**40, 2**40, 2**40, 3]", "2**62 - 3 * 2**40 - 3", 1},
        {QEL_OPERAND_MULTIPLY, "[2**61, -1, 2, -1]", "2**62", 1},
        {QEL_OPERAND_FLOOR_DIVIDE, "[10**18, 3, 3, 3]", "10**18 // 27", 1},
        {QEL_OPERAND_BIT_XOR, "[2**50, 2**40, 2**41, 2**42]", "2**50 ^ 2**40 ^ 2**41 ^ 2**42", 1},
        {QEL_OPERAND_BIT_LEFT, "[5, 40, 10, 2]", "5 << 52", 1},
        // A one-digit intermediate cannot hold a three-digit result.
        {QEL_OPERAND_ADD, "[1000, 1000, 2**61]", "2000 + 2**61", 2},
        // Once the result falls into -5..256 it is the shared int.
        {QEL_OPERAND_ADD, "[2**40, 2**40, -2**41, 7, 2**40]", "7 + 2**40", 2},
    };
    for (const Case &c : cases) {
        OwnObj list = eval(c.values);
        OwnObj expect = eval(c.expect);
        PyObject **items = PySequence_Fast_ITEMS(list.get());
        Py_ssize_t n = PyList_GET_SIZE(list.get());
        PyObject *res = nullptr;
        // Only the fold runs under the counting allocator; the operands and the expected value
        // were evaluated beforehand and do not add to the count.
        long count = object_allocations([&] { res = qel_operand_reduce(c.op, items, n); });
        ASSERT_NE(res, nullptr) << c.values;
        EXPECT_EQ(count, c.allocations) << c.values;
        EXPECT_EQ(PyObject_RichCompareBool(res, expect.get(), Py_EQ), 1) << c.values;
        Py_DECREF(res);
        // The operands are as they were.
        OwnObj again = eval(c.values);
        // An operand held just by its list can also have a reference count of one, so the count
        // alone does not show that it may be overwritten. The fold must reuse its own
        // intermediates and leave the inputs alone.
        EXPECT_EQ(PyObject_RichCompareBool(list.get(), again.get(), Py_EQ), 1) << c.values;
    }
    OwnObj floats = eval("[0.5, 1.5, 2.5, 3.5, 4.5]");
    PyObject *res = nullptr;
    long count = object_allocations(
        [&] { res = qel_operand_reduce(QEL_OPERAND_ADD, PySequence_Fast_ITEMS(floats.get()), 5); });
    ASSERT_NE(res, nullptr);
    // The host keeps freed float objects for reuse, so the first intermediate may need no
    // allocation at all. The bound is therefore at most one.
    EXPECT_LE(count, 1);
    EXPECT_EQ(PyFloat_AS_DOUBLE(res), 12.5);
    Py_DECREF(res);
}

TEST_F(Operator, FoldsLeakNothing) {
    // The mixed list fails late: 1 + 2.5 succeeds, and adding 'x' to 3.5 raises, so an
    // intermediate has to be released on the error path.
    OwnObj ints = eval("[2**40, 3, 5, 7]"), mixed = eval("[1, 2.5, 'x']");
    // The comparison operands hold until the last pair, where 2**70 < 3 is false, so the chain
    // visits all of them across int, float and wide int.
    OwnObj strs = eval("['a', 'b', '\\u20ac']"), cmp = eval("[1, 2.0, 2**70, 3]");
    EXPECT_LT(block_growth([&] {
                  PyObject **i = PySequence_Fast_ITEMS(ints.get());
                  for (int op = 0; op < QEL_OPERAND_COUNT; op++) {
                      // Power gets three operands here and two in the in-place form below, the
                      // largest counts it accepts; the other operations fold all four.
                      PyObject *r = op == QEL_OPERAND_POWER ? qel_operand_reduce(op, i, 3)
                                                            : qel_operand_reduce(op, i, 4);
                      // The exception is cleared at once so that it neither affects the next
                      // operation nor keeps objects alive during the measurement.
                      if (!r) PyErr_Clear();
                      Py_XDECREF(r);
                      r = qel_inplace_reduce(op, i, op == QEL_OPERAND_POWER ? 2 : 4);
                      if (!r) PyErr_Clear();
                      Py_XDECREF(r);
                  }
                  PyObject *r = qel_operand_reduce(QEL_OPERAND_ADD, PySequence_Fast_ITEMS(mixed.get()), 3);
                  if (!r) PyErr_Clear();
                  Py_XDECREF(r);
                  Py_XDECREF(qel_operand_reduce(QEL_OPERAND_ADD, PySequence_Fast_ITEMS(strs.get()), 3));
                  Py_XDECREF(qel_compare_reduce(QEL_COMPARE_LT, PySequence_Fast_ITEMS(cmp.get()), 4));
                  // The chain returns a C int, so there is no result to release and only an error
                  // would need clearing.
                  if (qel_compare_chain(QEL_COMPARE_LE, PySequence_Fast_ITEMS(cmp.get()), 4) < 0)
                      PyErr_Clear();
              }),
              20);
}

}  // namespace
