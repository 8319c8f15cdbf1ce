"""Operator functions: results and errors exactly the host's, folds, chained
comparisons, and operand reuse that Python can never observe.

The differential helpers here are also used by the C-level tests, which run
them over the native operations that have no module function (modulo, the
shifts, the in-place forms and the truth-valued chains).
"""

import functools
import math
import operator
import unittest
from decimal import Decimal
from fractions import Fraction

import qelvani.lib as lib
from tests.support import LeakCheck

inf, nan = math.inf, math.nan

INTS = [0, 1, -1, 2, -2, 3, -3, 5, -5, -6, 7, -7, 62, 63, 64, 100, 255, 256, 257, -257,
        2**30 - 1, 2**30, -2**30, 2**31, 2**32 - 1, 2**32, -2**32, 2**53 - 1, 2**53,
        -(2**53 - 1), -2**53, 2**60 - 1, 2**60, 2**62, -2**62, 2**62 + 1, -(2**62 + 1),
        2**63 - 1, -(2**63 - 1), 2**63, -2**63, 2**64, 10**30, -10**30]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 3.0, -2.0, 7.5, -7.5, 1e308, -1e308, 5e-324,
          inf, -inf, nan, 2.0**53, 1e16]
BOOLS = [True, False]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


OTHERS = ["ab", "", "\u00e9\u20ac", [1], (1, 2), None, 1j, Fraction(1, 3), Decimal("1.5"),
          IntSub(7), FloatSub(2.5), StrSub("s")]
VALUES = INTS + FLOATS + BOOLS + OTHERS
# What every value prints as before any operation: a value rewritten in place
# by an operation would print differently afterwards.
VALUE_REPRS = [repr(v) for v in VALUES]

FOLD_VALUES = [0, 1, -1, 3, -7, 257, 2**31, 2**62, -2**62, 2**63 - 1, 2**64, 0.5, -0.0, nan,
               inf, 1e308, True, "ab", "", [1], IntSub(3)]

# Binary host operators by the symbol of their module function, and the
# native operator codes that the C-level tests use.
BINARY = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
          "//": operator.floordiv, "&": operator.and_, "|": operator.or_, "^": operator.xor,
          "@": operator.matmul, "**": operator.pow}
OPERAND_CODES = [operator.add, operator.sub, operator.mul, operator.mod, operator.and_,
                 operator.or_, operator.xor, operator.lshift, operator.rshift, operator.truediv,
                 operator.floordiv, operator.matmul, operator.pow]
INPLACE_CODES = [operator.iadd, operator.isub, operator.imul, operator.imod, operator.iand,
                 operator.ior, operator.ixor, operator.ilshift, operator.irshift,
                 operator.itruediv, operator.ifloordiv, operator.imatmul, operator.ipow]
COMPARE = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne,
           ">": operator.gt, ">=": operator.ge}
COMPARE_CODES = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


def fn(symbol):
    return getattr(lib, symbol)


def _int_like(v):
    return isinstance(v, (int, Fraction, Decimal))


def too_costly(ref, a, b):
    """True for operand pairs whose host result would take huge time or memory
    (a vast power, shift or repetition); the differential skips them."""
    if ref in (operator.pow, operator.ipow):
        return isinstance(b, Decimal) or isinstance(a, Decimal) or (_int_like(b) and abs(b) > 64)
    if ref in (operator.lshift, operator.ilshift):
        return _int_like(b) and abs(b) > 200
    if ref in (operator.mul, operator.imul):
        seqs = (str, list, tuple)
        return ((isinstance(a, seqs) and _int_like(b) and abs(b) > 300)
                or (isinstance(b, seqs) and _int_like(a) and abs(a) > 300))
    return False


def outcome(call, *args):
    """What a call gives: its result's type and repr, or its error's type and
    message."""
    try:
        r = call(*args)
    except Exception as e:  # noqa: BLE001 - every host error is part of the result
        return ("raise", type(e), str(e))
    return ("value", type(r), repr(r), r)


def same(mine, ref):
    """A mismatch description, or None when the outcomes agree. A small int
    result must also be the host's shared object."""
    if mine[:3] != ref[:3]:
        return "got %r, host %r" % (mine[:3], ref[:3])
    if mine[0] == "value" and mine[1] is int and -5 <= mine[3] <= 256:
        if mine[3] is not int(str(mine[3])):
            return "small int %r is not the shared object" % mine[3]
    return None


def binary_mismatches(mine, ref, values=VALUES):
    """Every pair of values on which mine(a, b) and the host's ref(a, b)
    differ."""
    bad = []
    for a in values:
        for b in values:
            if too_costly(ref, a, b):
                continue
            why = same(outcome(mine, a, b), outcome(ref, a, b))
            if why:
                bad.append("%r, %r: %s" % (a, b, why))
    return bad


def fold_reference(ref, args):
    """The outcome of the host's left fold of ref over args, or None when a
    step would be too costly."""
    acc = args[0]
    for b in args[1:]:
        if too_costly(ref, acc, b):
            return None
        step = outcome(ref, acc, b)
        if step[0] == "raise":
            return step
        acc = step[3]
    return outcome(lambda: acc)


def fold_mismatches(mine, ref, values=FOLD_VALUES):
    """Every triple of values on which mine(a, b, c) and the host's left fold
    differ."""
    bad = []
    for a in values:
        for b in values:
            for c in values:
                expect = fold_reference(ref, (a, b, c))
                if expect is None:
                    continue
                why = same(outcome(mine, a, b, c), expect)
                if why:
                    bad.append("%r, %r, %r: %s" % (a, b, c, why))
    return bad


def chain_reference(ref, args):
    """The host's chained comparison a op b op c ... as a Python expression
    computes it: the first false answer, else the last."""
    ans = ref(args[0], args[1])
    for i in range(2, len(args)):
        if not ans:
            return ans
        ans = ref(args[i - 1], args[i])
    return ans


def chain_truth_mismatches(mine, ref, values):
    """Every pair and triple on which mine(*args) (a truth value) and the truth
    of the host's chained comparison differ."""
    bad = []
    cases = [(a, b) for a in values for b in values]
    cases += [(a, b, c) for a in values[::3] for b in values[::2] for c in values[::3]]
    for args in cases:
        why = same(outcome(mine, *args), outcome(lambda *v: bool(chain_reference(ref, v)), *args))
        if why:
            bad.append("%r: %s" % (args, why))
    return bad


def shared_objects_unchanged():
    """Descriptions of table values or shared small ints that an operation
    rewrote in place."""
    bad = ["%s became %r" % (r, v) for r, v in zip(VALUE_REPRS, VALUES) if repr(v) != r]
    bad += ["small int %d" % i for i in range(-5, 257) if repr(int(str(i))) != str(i)]
    return bad


class DifferentialTest(unittest.TestCase):
    """Every operator function gives the host's result or error on every pair
    and fold of ints, floats, bools, mixed and other types."""

    def tearDown(self):
        self.assertEqual(shared_objects_unchanged(), [])

    def assertNone(self, bad):
        self.assertEqual(bad[:20], [], "%d mismatches" % len(bad))

    def test_binary_operators(self):
        for symbol, ref in BINARY.items():
            with self.subTest(symbol=symbol):
                self.assertNone(binary_mismatches(fn(symbol), ref))

    def test_comparisons(self):
        for symbol, ref in COMPARE.items():
            with self.subTest(symbol=symbol):
                self.assertNone(binary_mismatches(fn(symbol), ref))

    def test_folds(self):
        for symbol, ref in BINARY.items():
            if symbol == "**":
                continue
            with self.subTest(symbol=symbol):
                self.assertNone(fold_mismatches(fn(symbol), ref))

    def test_chained_comparisons(self):
        for symbol, ref in COMPARE.items():
            with self.subTest(symbol=symbol):
                bad = []
                for a in FOLD_VALUES:
                    for b in FOLD_VALUES:
                        for c in FOLD_VALUES:
                            why = same(outcome(fn(symbol), a, b, c),
                                       outcome(chain_reference, ref, (a, b, c)))
                            if why:
                                bad.append("%r %s %r %s %r: %s" % (a, symbol, b, symbol, c, why))
                self.assertNone(bad)

    def test_membership(self):
        containers = [[1, 2], (1.0,), "abc", {1: 2}, {3}, range(5), 5, None, b"ab"]
        items = [1, 1.0, True, "a", "bc", 3, b"a"[0], None, [1]]
        for symbol, ref in (("in", lambda a, b: a in b), ("not-in", lambda a, b: a not in b)):
            with self.subTest(symbol=symbol):
                bad = []
                for a in items:
                    for b in containers:
                        why = same(outcome(fn(symbol), a, b), outcome(ref, a, b))
                        if why:
                            bad.append("%r, %r: %s" % (a, b, why))
                self.assertNone(bad)

    def test_three_operand_power(self):
        cases = [(2, 3, 5), (2, -1, 5), (2, 3, 0), (2.0, 3, 5), (10**30, 10**30, 7), (3, 4, -5),
                 (True, 2, 3), (2, 3, None), ("a", 2, 3)]
        for args in cases:
            with self.subTest(args=args):
                self.assertIsNone(same(outcome(fn("**"), *args), outcome(pow, *args)))


class CountTest(unittest.TestCase):
    """Operand counts: unary forms and the messages for too few or too many."""

    def test_errors(self):
        two = "%s requires at least 2 positional arguments"
        cases = [("+", (), "+ requires at least 1 positional argument"),
                 ("-", (), "- requires at least 1 positional argument")]
        for symbol in ("*", "/", "//", "&", "|", "^", "@"):
            cases += [(symbol, (), two % symbol), (symbol, (3,), two % symbol)]
        for symbol in COMPARE:
            cases += [(symbol, (), two % symbol), (symbol, (1,), two % symbol)]
        for args in ((), (2,), (2, 3, 4, 5)):
            cases.append(("**", args, "** requires 2 or 3 positional arguments"))
        for symbol in ("in", "not-in"):
            for args in ((1,), (1, [1], [1])):
                cases.append((symbol, args, "%s requires 2 positional arguments" % symbol))
        for symbol, args, message in cases:
            with self.subTest(symbol=symbol, args=args):
                with self.assertRaises(TypeError) as cm:
                    fn(symbol)(*args)
                self.assertEqual(str(cm.exception), message)

    def test_unary(self):
        cases = [("+", 5, 5), ("-", 5, -5), ("+", True, 1), ("-", True, -1), ("-", -0.0, 0.0),
                 ("-", 2**63, -2**63), ("+", Fraction(1, 2), Fraction(1, 2))]
        for symbol, value, expect in cases:
            with self.subTest(symbol=symbol, value=value):
                got = fn(symbol)(value)
                self.assertEqual((type(got), repr(got)), (type(expect), repr(expect)))
        with self.assertRaisesRegex(TypeError, "bad operand type for unary -: 'str'"):
            fn("-")("a")

    def test_keywords_refused(self):
        with self.assertRaises(TypeError):
            fn("+")(1, x=2)

    def test_functions(self):
        docs = {"+": "(+ VAL *: VALS)", "&": "(& VAL AND_VAL *: AND_VALS)",
                "|": "(| VAL OR_VAL *: OR_VALS)", "^": "(^ VAL XOR_VAL *: XOR_VALS)",
                "*": "(* VAL BY_VAL *: BY_VALS)", "@": "(@ VAL BY_VAL *: BY_VALS)",
                "**": "(** BASE EXP [MOD])", "//": "(// VAL DENOM *: DENOMS)",
                "-": "(- VAL *: VALS)", "/": "(/ VAL DENOM *: DENOMS)",
                "in": "(in VAL CONTAINER)", "not-in": "(not-in VAL CONTAINER)",
                "==": "(== VAL1 VAL2 *: VALS)", "!=": "(!= VAL1 VAL2 *: VALS)",
                "<": "(< VAL1 VAL2 *: VALS)", "<=": "(<= VAL1 VAL2 *: VALS)",
                ">": "(> VAL1 VAL2 *: VALS)", ">=": "(>= VAL1 VAL2 *: VALS)"}
        for symbol, doc in docs.items():
            with self.subTest(symbol=symbol):
                self.assertEqual(fn(symbol).__name__, symbol)
                self.assertEqual(fn(symbol).__doc__, doc)
        for symbol in ("%", "<<", ">>"):
            self.assertFalse(hasattr(lib, symbol))


class ResultTest(unittest.TestCase):
    """Named results of the fast paths and their hand-over to the host."""

    def test_results(self):
        cases = [("+", (1, 2, 3), 6), ("+", (2**62, 2**62), 2**63),
                 ("+", ("ab", "c", "", "\u20ac"), "abc\u20ac"), ("//", (-7, 2), -4),
                 ("/", (1, 3), 1 / 3), ("/", (2**53, 3), 2**53 / 3), ("**", (2, 10), 1024),
                 ("**", (2, -1), 0.5), ("**", (2, 3, 5), 3), ("**", (-2, 63), -2**63),
                 ("**", (2, 63), 2**63), ("-", (-2**62, 2**62), -2**63), ("*", (2**62, 2), 2**63),
                 ("//", (7.0, -2.0), -4.0), ("//", (-0.0, 1.0), -0.0),
                 ("&", (-1, 2**70), 2**70), ("^", (2**62, -1), -(2**62) - 1)]
        for symbol, args, expect in cases:
            with self.subTest(symbol=symbol, args=args):
                got = fn(symbol)(*args)
                self.assertEqual((type(got), repr(got)), (type(expect), repr(expect)))

    def test_host_errors(self):
        cases = [("+", ("a", 1), TypeError, 'can only concatenate str (not "int") to str'),
                 ("//", (1, 0), ZeroDivisionError, "integer division or modulo by zero"),
                 ("/", (1.0, 0.0), ZeroDivisionError, "float division by zero"),
                 ("/", (1, 0), ZeroDivisionError, "division by zero"),
                 ("//", (1.0, -0.0), ZeroDivisionError, "float floor division by zero"),
                 ("**", (0, -1), ZeroDivisionError,
                  "0.0 cannot be raised to a negative power")]
        for symbol, args, exc, message in cases:
            with self.subTest(symbol=symbol, args=args):
                with self.assertRaises(exc) as cm:
                    fn(symbol)(*args)
                self.assertEqual(str(cm.exception), message)

    def test_chain_returns_the_deciding_object(self):
        class Answer:
            def __init__(self, truth):
                self.truth = truth

            def __bool__(self):
                return self.truth

        no, yes = Answer(False), Answer(True)
        calls = []

        class Cmp:
            def __init__(self, name, answer):
                self.name, self.answer = name, answer

            def __lt__(self, other):
                calls.append((self.name, other.name))
                return self.answer

        self.assertIs(fn("<")(1, 3, 2), False)
        self.assertIs(fn("<")(1, 2, 3), True)
        self.assertIs(fn("<")(Cmp("a", no), Cmp("b", yes), Cmp("c", yes)), no)
        self.assertEqual(calls, [("a", "b")])
        calls.clear()
        self.assertIs(fn("<")(Cmp("a", yes), Cmp("b", yes), Cmp("c", no)), yes)
        self.assertEqual(calls, [("a", "b"), ("b", "c")])

    def test_chain_truth_error(self):
        class Bad:
            def __bool__(self):
                raise ValueError("no truth")

        class Cmp:
            def __lt__(self, other):
                return Bad()

        with self.assertRaisesRegex(ValueError, "no truth"):
            fn("<")(Cmp(), Cmp(), Cmp())
        # With two operands the answer is returned without a truth test.
        self.assertIsInstance(fn("<")(Cmp(), Cmp()), Bad)


KEPT_INT = 10**12 + 7
KEPT_FLOAT = 1234.5


class ReuseTest(LeakCheck, unittest.TestCase):
    """Intermediate results are rewritten in place only when nothing else can
    see them."""

    def test_first_operand_never_rewritten(self):
        for first, rest, expect in [(10**10, (1, 1), 10**10 + 2), (0.5, (1.0, 1.0), 2.5),
                                    (2**62, (-1, -1), 2**62 - 2)]:
            with self.subTest(first=first):
                values = [first + 0, *rest]
                kept = values[0]
                before = repr(kept)
                self.assertEqual(fn("+")(*values), expect)
                self.assertEqual(repr(kept), before)

    def test_small_results_are_shared(self):
        cases = [("+", (2**40, -2**40, 5), 5), ("-", (1000, 500, 244), 256),
                 ("+", (300, -300, -5), -5), ("*", (2**31, 2**31, 0), 0),
                 ("//", (10**12, 10**10, 2), 50), ("&", (2**40 + 3, 2**41 + 3, 1), 1)]
        for symbol, args, expect in cases:
            with self.subTest(symbol=symbol, args=args):
                self.assertIs(fn(symbol)(*args), int(str(expect)))

    def test_values_held_elsewhere(self):
        class Keep:
            def __init__(self, value):
                self.value = value

            def __add__(self, other):
                return self.value

        for kept, step in ((KEPT_INT, 1), (KEPT_FLOAT, 1.0)):
            with self.subTest(kept=kept):
                before = repr(kept)
                # Keep() + step gives the kept object itself; the next two steps
                # must not write into it.
                result = fn("+")(Keep(kept), step, step, step)
                self.assertEqual(result, kept + 2 * step)
                self.assertEqual(repr(KEPT_INT if isinstance(kept, int) else KEPT_FLOAT), before)

    def test_fresh_host_results_reused_correctly(self):
        class Fresh:
            def __add__(self, other):
                return int("1" * 15) + other

        self.assertEqual(fn("+")(Fresh(), 1, 2, 3), int("1" * 15) + 6)
        self.assertEqual(fn("-")(2**61, -2**61, 1), 2**62 - 1)
        self.assertEqual(fn("*")(3, 2**30, 2**30, 2), 3 * 2**61)

    def test_no_leaks(self):
        big = 2**40

        def run():
            fn("+")(big, 1, 2, 3)
            fn("+")(0.5, 1.5, 2.5)
            fn("+")("a", "b", "c")
            fn("*")(2**62, 2, 2)
            fn("<")(1, 2, 3, 2)
            fn("<")(1.0, 2, big, 3)
            fn("in")(1, [1])
            try:
                fn("//")(1, 2, 0)
            except ZeroDivisionError:
                pass
            try:
                fn("+")("a", "b", 1)
            except TypeError:
                pass

        self.assertNoLeak(run)


if __name__ == "__main__":
    unittest.main()
