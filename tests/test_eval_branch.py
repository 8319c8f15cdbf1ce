"""The branch opcodes run through Expression and Coroutine: truth tests, the
short-circuit forms, the compare-and-branch forms over variables, fast slots
and constants, the handled-exception and nil tests and the switches, with and
without cache slots."""

import math
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import LeakCheck

C = lib.Compare
S = spec(local=("a", "b"))


def outcome(rows, nspec=S):
    """Runs rows with and without caches; returns both outcomes."""
    results = []
    for cache in (True, False):
        try:
            results.append(("value", run(rows, nspec, cache=cache)))
        except Exception as exc:  # the outcome is what is compared
            results.append(("raise", type(exc), str(exc)))
    return results


def taken(branch_rows, *setup, nspec=S):
    """"jump" when the branch goes to its label, "next" when it falls through;
    the branch rows' label is "L". Extra values the branch leaves on the
    stack come back after the verdict."""
    return [*setup, *branch_rows, (O.RETURN_CONST, "next"), (O.LABEL, "L"),
            (O.RETURN_CONST, "jump")]


class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class TruthTest(unittest.TestCase):
    def check(self, rows, expected, nspec=S):
        got = outcome(rows, nspec)
        self.assertEqual(got[0], got[1])
        self.assertEqual(got[0], expected)

    def test_jump_false_and_true(self):
        values = [(0, False), (False, False), (None, False), ([], False), ("", False),
                  (10 ** 40, True), (-(10 ** 40), True), (1, True), (-1, True), (0.0, False),
                  (Falsy(), False), (lib.nil, None), ([0], True), (True, True)]
        for value, truth in values:
            if truth is None:
                truth = bool(value)
            for op in (O.JUMP_FALSE, O.JUMP_TRUE):
                with self.subTest(value=value, op=op.name):
                    jumps = (not truth) if op is O.JUMP_FALSE else truth
                    self.check(taken([(op, "L")], (O.CONST, value)),
                               ("value", "jump" if jumps else "next"))

    def test_jump_and_or_keep_the_deciding_value(self):
        cases = [
            (O.JUMP_AND, 0, ("jump", 0)),
            (O.JUMP_AND, 5, ("next",)),
            (O.JUMP_OR, 5, ("jump", 5)),
            (O.JUMP_OR, "", ("next",)),
        ]
        for op, value, expected in cases:
            with self.subTest(op=op.name, value=value):
                rows = [(O.CONST, "m"), (O.CONST, value), (op, "L"), (O.CONST, "next"),
                        (O.RETURN, 2), (O.LABEL, "L"), (O.CONST, "jump"), (O.RETURN, 3)]
                got = run(rows)
                if expected[0] == "next":
                    self.assertEqual(got, ("m", "next"))
                else:
                    self.assertEqual(got, ("m", expected[1], "jump"))

    def test_truth_errors(self):
        for op in (O.JUMP_FALSE, O.JUMP_TRUE, O.JUMP_AND, O.JUMP_OR):
            with self.subTest(op.name):
                self.check(taken([(op, "L")], (O.CONST, BadBool())),
                           ("raise", ZeroDivisionError, "no truth"))
                self.check(taken([(op, "L")]), ("raise", RuntimeError, "stack pop underrun"))

    def test_jump(self):
        self.check(taken([(O.JUMP, "L")]), ("value", "jump"))


class CompareTest(unittest.TestCase):
    def check(self, rows, expected):
        got = outcome(rows)
        self.assertEqual(got[0], got[1])
        self.assertEqual(got[0], expected)

    def fast_rows(self, kind, left, right, src=0):
        """CHECK_COMPARE_FAST over the slots a and b holding left and right
        (or constants, by the CMPSRC bits)."""
        setup = [(O.CONST2, (left, right)), (O.FAST_STORE, 1), (O.FAST_STORE, 0)]
        f1 = left if src & 0x10 else 0
        f2 = right if src & 0x20 else 1
        return taken([(O.CHECK_COMPARE_FAST, (kind | src, f1, f2, "L"))], *setup)

    def var_rows(self, kind, left, right, src=0):
        setup = [(O.CONST2, (left, right)), (O.VAR_STORE, "b"), (O.VAR_STORE, "a")]
        f1 = left if src & 0x10 else "a"
        f2 = right if src & 0x20 else "b"
        return taken([(O.CHECK_COMPARE_VAR, (kind | src, f1, f2, "L"))], *setup)

    def test_compare_forms(self):
        nan = math.nan
        big = 2 ** 70
        obj = object()
        cases = [
            (C.LT, 1, 2), (C.LT, 2, 1), (C.LE, 2, 2), (C.EQ, 3, 3), (C.NE, 3, 3), (C.GT, 5, -5),
            (C.GE, -5, 5), (C.LT, nan, 1.0), (C.NE, nan, 1.0), (C.EQ, nan, nan), (C.GE, 1.0, nan),
            (C.LT, 1.5, 2.5), (C.EQ, 2, 2.0), (C.LT, big, 1), (C.GT, big, 1), (C.LT, -big, 1),
            (C.EQ, 2 ** 62, 2 ** 62), (C.LT, 2 ** 62, 2 ** 63), (C.LT, "a", "b"),
            (C.IS, obj, obj), (C.IS, 1.0, 2.0), (C.IS_NOT, obj, None), (C.IN, 1, (1, 2)),
            (C.NOT_IN, 3, (1, 2)), (C.IS_INSTANCE, 1, int), (C.IS_SUBCLASS, bool, int),
            (C.IS_INSTANCE, "s", int),
        ]
        for kind, left, right in cases:
            expected = {
                C.LT: lambda: left < right, C.LE: lambda: left <= right,
                C.EQ: lambda: left == right, C.NE: lambda: left != right,
                C.GT: lambda: left > right, C.GE: lambda: left >= right,
                C.IS: lambda: left is right, C.IS_NOT: lambda: left is not right,
                C.IN: lambda: left in right, C.NOT_IN: lambda: left not in right,
                C.IS_INSTANCE: lambda: isinstance(left, right),
                C.IS_SUBCLASS: lambda: issubclass(left, right),
            }[kind]()
            verdict = ("value", "next" if expected else "jump")
            for label, make in (("fast", self.fast_rows), ("var", self.var_rows)):
                for src in (0, 0x10, 0x20, 0x30):
                    with self.subTest(label, kind=kind.name, left=left, right=right, src=src):
                        self.check(make(kind, left, right, src), verdict)

    def test_left_constant_compares_with_right_variable(self):
        # CMPSRC 0x12: EQ with field 1 a constant and field 2 a name.
        rows = taken([(O.CHECK_COMPARE_VAR, (0x12, 4, "a", "L"))], (O.CONST, 4), (O.VAR_STORE, "a"))
        self.check(rows, ("value", "next"))
        rows = taken([(O.CHECK_COMPARE_VAR, (0x12, 5, "a", "L"))], (O.CONST, 4), (O.VAR_STORE, "a"))
        self.check(rows, ("value", "jump"))

    def test_errors(self):
        cases = [
            ("fast empty slot", taken([(O.CHECK_COMPARE_FAST, (C.LT, 0, 1, "L"))]), NameError,
             "Empty reference: a"),
            ("var unbound", taken([(O.CHECK_COMPARE_VAR, (C.LT, "nope", "a", "L"))]), NameError,
             "No such reference: nope"),
            ("var right unbound", taken([(O.CHECK_COMPARE_VAR, (C.LT | 0x10, 1, "nope", "L"))]),
             NameError, "No such reference: nope"),
            ("unorderable", self.fast_rows(C.LT, 1, "x"), TypeError, None),
            ("bad in", self.var_rows(C.IN, 1, 2), TypeError, None),
        ]
        for label, rows, exc, message in cases:
            with self.subTest(label):
                got = outcome(rows)
                self.assertEqual(got[0], got[1])
                self.assertEqual(got[0][:2], ("raise", exc))
                if message is not None:
                    self.assertEqual(got[0][2], message)

    def test_check_compare_chain(self):
        cases = [
            ((1, 2, 3), C.LT, 3, "next"),
            ((1, 3, 2), C.LT, 3, "jump"),
            ((2, 2), C.EQ, 2, "next"),
            ((1.0, math.nan), C.LT, 2, "jump"),
            ((1, 2 ** 80), C.LT, 2, "next"),
        ]
        for values, kind, n, expected in cases:
            with self.subTest(values=values, kind=kind.name):
                rows = taken([(O.CHECK_COMPARE, (kind, n, "L"))],
                             *[(O.CONST, v) for v in values])
                self.check(rows, ("value", expected))
        rows = taken([(O.CHECK_COMPARE, (C.LT, 1, "L"))], (O.CONST, 1))
        self.check(rows, ("raise", TypeError, "CHECK_COMPARE requires at least 2 elements"))

    def test_check_compare_drops_its_values(self):
        rows = [(O.CONST, "m"), (O.CONST2, (1, 2)), (O.CHECK_COMPARE, (C.LT, 2, "L")),
                (O.RETURN, 1), (O.LABEL, "L"), (O.RETURN_CONST, "jump")]
        self.assertEqual(run(rows), "m")

    def test_one_site_over_changing_types(self):
        # The elector slot of one CHECK_COMPARE sees ints, floats and strs.
        c = code([(O.VAR2, ("a", "b")), (O.CHECK_COMPARE, (C.LT, 2, "L")), (O.RETURN_CONST, True),
                  (O.LABEL, "L"), (O.RETURN_CONST, False)], S)
        pairs = [(1, 2), (2.5, 1.0), ("a", "b"), (2 ** 70, 3), (1, 2.5), (math.nan, 0.0)]
        for i in range(60):
            a, b = pairs[i % len(pairs)]
            ns = namespace(S)
            ns.store("a", a)
            ns.store("b", b)
            with self.subTest(a=a, b=b):
                self.assertEqual(drive(lib.Expression(c, ns)()), a < b)


class ExceptionAndNilTest(unittest.TestCase):
    def test_check_exception_without_handled_exception_jumps(self):
        self.assertEqual(run(taken([(O.CHECK_EXCEPTION, "L")], (O.CONST, Exception))), "jump")

    def test_check_nil(self):
        for value, expected in [(lib.nil, "next"), (lib.bracket_nil, "next"), (None, "jump"),
                                (lib.pair(1, lib.nil), "jump"), ((), "jump")]:
            with self.subTest(value=value):
                got = outcome(taken([(O.CHECK_NIL, "L")], (O.CONST, value)))
                self.assertEqual(got, [("value", expected)] * 2)


class SwitchTest(unittest.TestCase):
    def test_switch_eq(self):
        # subject 3 against case values; the remaining stack comes back.
        cases = [(3, ("jump",)), (3.0, ("jump",)), ("3", (3, "next")), (4, (3, "next"))]
        for case, expected in cases:
            with self.subTest(case=case):
                rows = [(O.CONST, "m"), (O.CONST2, (3, case)), (O.SWITCH_EQ, "L"),
                        (O.CONST, "next"), (O.RETURN, 3), (O.LABEL, "L"), (O.CONST, "jump"),
                        (O.RETURN, 2)]
                self.assertEqual(run(rows), ("m",) + expected)

    def test_switch_forms(self):
        class Holder:
            k = 3.0

        forms = {
            "const": lambda case: (O.SWITCH_EQ_CONST, ("L", case)),
            "var": lambda case: (O.SWITCH_EQ_VAR, ("L", "a")),
            "fast": lambda case: (O.SWITCH_EQ_FAST, ("L", 0)),
            "var attr": lambda case: (O.SWITCH_EQ_VAR_ATTR, ("L", "b", "k")),
            "fast attr": lambda case: (O.SWITCH_EQ_FAST_ATTR, ("L", 1, "k")),
        }
        for label, form in forms.items():
            for case, expected in [(3, ("m", "jump")), (3.0, ("m", "jump")),
                                   ("3", ("m", 3, "next"))]:
                holder = Holder()
                holder.k = case
                rows = [(O.CONST2, (case, holder)), (O.FAST_STORE, 1), (O.FAST_STORE, 0),
                        (O.CONST2, ("m", 3)), form(case), (O.CONST, "next"), (O.RETURN, 3),
                        (O.LABEL, "L"), (O.CONST, "jump"), (O.RETURN, 2)]
                with self.subTest(label, case=case):
                    got = outcome(rows)
                    self.assertEqual(got, [("value", expected)] * 2)

    def test_switch_errors(self):
        class BadEq:
            def __eq__(self, other):
                raise LookupError("eq")

        cases = [
            ("eq raises", [(O.CONST2, (BadEq(), 1)), (O.SWITCH_EQ, "L"), (O.LABEL, "L"),
                           (O.RETURN_CONST, None)], LookupError),
            ("underrun", [(O.CONST, 1), (O.SWITCH_EQ, "L"), (O.LABEL, "L"),
                          (O.RETURN_CONST, None)], RuntimeError),
            ("const underrun", [(O.SWITCH_EQ_CONST, ("L", 1)), (O.LABEL, "L"),
                                (O.RETURN_CONST, None)], RuntimeError),
            ("var unbound", [(O.CONST, 1), (O.SWITCH_EQ_VAR, ("L", "nope")), (O.LABEL, "L"),
                             (O.RETURN_CONST, None)], NameError),
            ("attr missing", [(O.CONST, 1), (O.FAST_STORE, 0), (O.CONST, 1),
                              (O.SWITCH_EQ_FAST_ATTR, ("L", 0, "nope")), (O.LABEL, "L"),
                              (O.RETURN_CONST, None)], AttributeError),
        ]
        for label, rows, exc in cases:
            with self.subTest(label):
                got = outcome(rows)
                self.assertEqual(got[0], got[1])
                self.assertEqual(got[0][:2], ("raise", exc))


class LeakTest(LeakCheck, unittest.TestCase):
    def test_no_leaks(self):
        programs = {
            "truth and switch": [(O.CONST2, (3, 0)), (O.JUMP_AND, "A"), (O.LABEL, "A"),
                                 (O.POP, 1), (O.SWITCH_EQ_CONST, ("B", 3.0)), (O.LABEL, "B"),
                                 (O.RETURN_CONST, None)],
            "compares": [(O.CONST2, (2 ** 70, 1.5)), (O.FAST_STORE, 1), (O.FAST_STORE, 0),
                         (O.CHECK_COMPARE_FAST, (C.LT, 0, 1, "A")), (O.LABEL, "A"),
                         (O.CHECK_COMPARE_VAR, (C.IN | 0x20, "a", (1, 2), "B")), (O.LABEL, "B"),
                         (O.RETURN_CONST, None)],
            "failure": [(O.CONST, 1), (O.CHECK_COMPARE_FAST, (C.LT | 0x10, 1, 0, "A")),
                        (O.LABEL, "A"), (O.RETURN_CONST, None)],
        }
        for label, rows in programs.items():
            c = code(rows, S)

            def once(c=c):
                try:
                    drive(lib.Expression(c, namespace(S))())
                except NameError:
                    pass

            with self.subTest(label):
                self.assertNoLeak(once)


if __name__ == "__main__":
    unittest.main()
