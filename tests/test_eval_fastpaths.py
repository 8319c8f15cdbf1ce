"""The inline int, float and list paths of the fast-slot opcodes that loops
run most (FAST_INPLACE_CONST, FAST_INPLACE, CHECK_COMPARE_FAST and
FAST_ITEM_FAST): their results equal the host's for values at and across the
edges those paths decide on, a value rewritten in place is never one that
anything else can see, and the general path still serves every other case,
with and without cache slots."""

import operator
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import LeakCheck

C = lib.Compare
OP = lib.Operand
S = spec(local=("a", "b", "c"))

INPLACE = {OP.ADD: operator.iadd, OP.SUBTRACT: operator.isub, OP.MULTIPLY: operator.imul,
           OP.FLOOR_DIVIDE: operator.ifloordiv}

# (left, right) pairs around the edges of the compact-int, 64-bit and
# shared-small-int ranges, floats, and operands the kernels leave to the
# general path (bool, mixed kinds, big ints, str).
PAIRS = [(5, 3), (-5, 3), (2 ** 30 - 1, 1), (-(2 ** 30) + 1, -1), (2 ** 30, -1), (255, 1),
         (256, 1), (300, -44), (-6, 1), (2 ** 62, 2 ** 62), (2 ** 62, 4), (-(2 ** 63), -1),
         (2 ** 63 - 1, 1), (10 ** 30, 7), (1.5, 2.25), (-0.0, 0.0), (1e308, 1e308), (3, 0.5),
         (True, 1), (7, True), ("ab", "cd"), ([1], [2])]


def outcomes(rows, nspec=S, **bindings):
    """Runs rows with and without cache slots, each twice over one Code (so
    the second run finds filled slots); all four outcomes are returned."""
    got = []
    for cache in (True, False):
        c = code(rows, nspec, cache=cache)
        for _ in range(2):
            try:
                got.append(("value", drive(lib.Expression(c, namespace(nspec, **bindings))())))
            except Exception as exc:  # the outcome is what is compared
                got.append(("raise", type(exc), str(exc)))
    return got


def host(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as exc:
        return ("raise", type(exc), str(exc))


def same(value):
    """A value with its type, so that 1 and 1.0 and True stay apart."""
    return (type(value), value) if not isinstance(value, tuple) else tuple(map(same, value))


def check(testcase, rows, expected, **bindings):
    """Every outcome of rows equals the expected one, types of values included."""
    for got in outcomes(rows, **bindings):
        testcase.assertEqual(got[0], expected[0], got)
        if got[0] == "value":
            testcase.assertEqual(same(got[1]), same(expected[1]))
        else:
            testcase.assertEqual(got[1:], expected[1:])


class InplaceTest(unittest.TestCase):
    def check(self, rows, expected, **bindings):
        check(self, rows, expected, **bindings)

    def twice(self, fn, left, right):
        """left op= right, then op= right again on the result."""
        def both():
            x = fn(left, right)
            return fn(x, right)
        return both

    def test_const_twice_matches_host(self):
        # The first update makes a value only the slot holds; the second may
        # rewrite it in place.
        for oper, fn in INPLACE.items():
            for left, right in PAIRS:
                with self.subTest(op=oper.name, left=left, right=right):
                    rows = [(O.FAST_STORE_CONST, (0, left, 0, 0)),
                            (O.FAST_INPLACE_CONST, (oper, 0, right, 0)),
                            (O.FAST_INPLACE_CONST, (oper, 0, right, 0)),
                            (O.RETURN_FAST, 0)]
                    self.check(rows, host(self.twice(fn, left, right)))

    def test_stack_operand_twice_matches_host(self):
        for oper, fn in INPLACE.items():
            for left, right in PAIRS:
                with self.subTest(op=oper.name, left=left, right=right):
                    rows = [(O.FAST_STORE_CONST, (0, left, 0, 0)),
                            (O.FAST, 1), (O.FAST_INPLACE, (oper, 0)),
                            (O.FAST, 1), (O.FAST_INPLACE, (oper, 0)),
                            (O.RETURN_FAST, 0)]
                    self.check(rows, host(self.twice(fn, left, right)), b=right)

    def test_a_value_seen_elsewhere_is_not_rewritten(self):
        # After the first update the slot's int is its own; a copy pushed on
        # the stack, a list holding it, or the same object in another slot
        # must keep the old value when the slot is updated again.
        big = 2 ** 40
        cases = [
            ("stack copy", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.FAST, 0),
                            (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.FAST, 0),
                            (O.RETURN, 2)], (big + 1, big + 2)),
            ("other slot", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.FAST, 0),
                            (O.FAST_STORE, 1), (O.FAST, 2), (O.FAST_INPLACE, (OP.ADD, 0)),
                            (O.FAST, 1), (O.FAST, 0), (O.RETURN, 2)], (big + 1, big + 1.5)),
            ("stack right operand", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.FAST, 0),
                                     (O.FAST, 0), (O.FAST_INPLACE, (OP.ADD, 0)), (O.FAST, 0),
                                     (O.RETURN, 1)], 2 * (big + 1)),
            ("float stack copy", [(O.FAST_INPLACE_CONST, (OP.ADD, 2, 1.0, 0)), (O.FAST, 2),
                                  (O.FAST_INPLACE_CONST, (OP.MULTIPLY, 2, 4.0, 0)), (O.FAST, 2),
                                  (O.RETURN, 2)], (1.5, 6.0)),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                rows = [(O.FAST_STORE_CONST, (0, big, 0, 0)), (O.FAST_STORE_CONST, (2, 0.5, 0, 0)),
                        *body]
                self.check(rows, ("value", expected))
        # The constant the slot started from is pooled: it stays as it was.
        rows = [(O.FAST_STORE_CONST, (0, big, 0, 0)), (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)),
                (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.CONST, big), (O.RETURN, 1)]
        self.check(rows, ("value", big))

    def test_bound_cells(self):
        # A slot bound to a Ref: updates land in the cell, visible through
        # it. A slot bound to a ConstantRef refuses them and keeps its value,
        # even one that only the cell holds.
        for oper, right in ((OP.ADD, 1), (OP.MULTIPLY, 2.0)):
            for make in (lib.Ref, lib.ConstantRef):
                with self.subTest(op=oper.name, cell=make.__name__):
                    start = 2 ** 40 if type(right) is int else 0.75
                    # The cell gets a value of its own, held by nothing else.
                    cell = make("k", int(str(start)) if type(right) is int else float(str(start)))
                    rows = [(O.CONST, cell), (O.FAST_BIND, 0),
                            (O.FAST_INPLACE_CONST, (oper, 0, right, 0)),
                            (O.CONST, right), (O.FAST_INPLACE, (oper, 0)),
                            (O.RETURN_FAST, 0)]
                    expected = INPLACE[oper](INPLACE[oper](start, right), right)
                    if make is lib.Ref:
                        self.assertEqual(run(rows, S), expected)
                        self.assertEqual(cell.deref(), expected)
                    else:
                        with self.assertRaises(ValueError):
                            run(rows, S)
                        self.assertEqual(same(cell.deref()), same(start))
        rows = [(O.FAST_STORE_CONST, (0, 2 ** 40, 0, 0)), (O.FAST_REF, 0), (O.FAST_STORE, 1),
                (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)),
                (O.FAST, 1), (O.DEREF, None), (O.RETURN, 1)]
        self.check(rows, ("value", 2 ** 40 + 2))

    def test_errors(self):
        cases = [
            ("empty slot const", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1, 0)), (O.RETURN_FAST, 0)],
             {}),
            ("empty slot stack", [(O.CONST, 1), (O.FAST_INPLACE, (OP.ADD, 0)), (O.RETURN_FAST, 0)],
             {}),
            ("type error", [(O.FAST_STORE_CONST, (0, 1, 0, 0)), (O.CONST, "x"),
                            (O.FAST_INPLACE, (OP.ADD, 0)), (O.RETURN_FAST, 0)], {}),
            ("division by zero", [(O.FAST_STORE_CONST, (0, 1, 0, 0)),
                                  (O.FAST_INPLACE_CONST, (OP.FLOOR_DIVIDE, 0, 0, 0)),
                                  (O.RETURN_FAST, 0)], {}),
        ]
        for name, rows, bindings in cases:
            with self.subTest(name):
                for got in outcomes(rows, **bindings):
                    self.assertEqual(got[0], "raise", got)
        got = outcomes(cases[0][1])[0]
        self.assertIs(got[1], NameError)


class OperandTest(unittest.TestCase):
    """The operand opcodes over slots, constants and the stack top: a value
    only the stack holds may be rewritten, a slot's or a shared one never."""

    BINARY = {OP.ADD: operator.add, OP.SUBTRACT: operator.sub, OP.MULTIPLY: operator.mul,
              OP.FLOOR_DIVIDE: operator.floordiv}

    def test_results_match_host(self):
        # x = slot op r is stored in slot c and pushed; two stack updates
        # follow (the second on a value only the stack holds), then a DUP
        # shares the value before the last update. The run returns the
        # shared value, the last result and c.
        for oper, fn in self.BINARY.items():
            for left, right in PAIRS:
                def expected(left=left, right=right, fn=fn):
                    x = fn(left, right)
                    w = fn(fn(x, right), right)
                    return (w, fn(w, right), x)
                stack_op = {"const": (O.OBJECT_OPERAND_CONST, (oper, right, 0, 0)),
                            "fast": (O.OBJECT_OPERAND_FAST, (oper, 1, 0, 0))}
                first = {"const": (O.FAST_OPERAND_CONST, (oper, 0, right, 0)),
                         "fast": (O.FAST_OPERAND_FAST, (oper, 0, 1, 0))}
                for form in ("const", "fast"):
                    with self.subTest(op=oper.name, form=form, left=left, right=right):
                        rows = [(O.FAST_STORE_CONST, (0, left, 0, 0)), first[form],
                                (O.FAST_STORE, 2), (O.FAST, 2), stack_op[form], stack_op[form],
                                (O.DUP, 1), stack_op[form], (O.FAST, 2), (O.RETURN, 3)]
                        check(self, rows, host(expected), b=right)


class CompareTest(unittest.TestCase):
    def test_orderings_match_host(self):
        values = [0, 1, -1, 2 ** 30 - 1, -(2 ** 30) + 1, 2 ** 30, -(2 ** 30), 2 ** 63, 1.5,
                  float("nan"), True]
        kinds = {C.LT: operator.lt, C.LE: operator.le, C.EQ: operator.eq, C.NE: operator.ne,
                 C.GT: operator.gt, C.GE: operator.ge}
        for kind, fn in kinds.items():
            for left in values:
                for right in values:
                    with self.subTest(kind=kind.name, left=left, right=right):
                        rows = [(O.CHECK_COMPARE_FAST, (kind, 0, 1, "L")),
                                (O.RETURN_CONST, "next"), (O.LABEL, "L"), (O.RETURN_CONST, "jump")]
                        expected = "next" if fn(left, right) else "jump"
                        for got in outcomes(rows, a=left, b=right):
                            self.assertEqual(got, ("value", expected))

    def test_empty_slot_raises(self):
        rows = [(O.CHECK_COMPARE_FAST, (C.LT, 0, 1, "L")), (O.LABEL, "L"), (O.RETURN_CONST, 0)]
        for got in outcomes(rows, b=1):
            self.assertIs(got[1], NameError)


class ListIndexTest(unittest.TestCase):
    def test_items_match_host(self):
        class L(list):
            def __getitem__(self, i):
                return ("sub", i)

        xs = [10, 20, 30]
        cases = [(xs, 0), (xs, 2), (xs, -1), (xs, -3), (xs, 3), (xs, -4), (xs, True),
                 (xs, 2 ** 40), (xs, 1.0), ([], 0), ((1, 2), 1), (L([1]), 0), ({0: "z"}, 0),
                 ("abc", 1)]
        rows = [(O.FAST_ITEM_FAST, (0, 1, 0, 0)), (O.RETURN, 1)]
        for cont, key in cases:
            with self.subTest(cont=cont, key=key):
                expected = host(operator.getitem, cont, key)
                for got in outcomes(rows, a=cont, b=key):
                    self.assertEqual(got, expected)

    def test_site_changing_container_kind(self):
        # One Code over a list, then a dict, then a list again: the filled
        # slot serves the list and the general path everything else.
        c = code([(O.FAST_ITEM_FAST, (0, 1, 0, 0)), (O.RETURN, 1)], S)
        for cont, key, expected in [([5, 6], 1, 6), ({1: "d"}, 1, "d"), ([7, 8], -1, 8),
                                    ([7, 8], 0, 7)]:
            with self.subTest(cont=cont):
                got = drive(lib.Expression(c, namespace(S, a=cont, b=key))())
                self.assertEqual(got, expected)

    def test_empty_slots_raise(self):
        rows = [(O.FAST_ITEM_FAST, (0, 1, 0, 0)), (O.RETURN, 1)]
        for bindings in ({"a": [1]}, {"b": 0}):
            with self.subTest(bindings=bindings):
                for got in outcomes(rows, **bindings):
                    self.assertIs(got[1], NameError)


class LoopTest(LeakCheck, unittest.TestCase):
    """A counting loop and an accumulating list loop over fast slots."""

    LOOP = [(O.FAST_STORE_CONST, (1, 0, 0, 0)), (O.FAST_STORE_CONST, (2, 0, 0, 0)),
            (O.LABEL, "top"), (O.CHECK_COMPARE_FAST, (C.LT, 2, 0, "end")),
            (O.FAST_ITEM_FAST, (3, 2, 0, 0)), (O.FAST_INPLACE, (OP.ADD, 1)),
            (O.FAST_INPLACE_CONST, (OP.ADD, 2, 1, 0)), (O.JUMP, "top"),
            (O.LABEL, "end"), (O.FAST, 1), (O.FAST, 2), (O.RETURN, 2)]
    SPEC = spec(local=("n", "s", "i", "xs"))

    def test_results(self):
        for xs in ([], [1, 2, 3], [2 ** 62] * 4, [0.5, 1, 2 ** 31], list(range(-300, 300))):
            with self.subTest(xs=xs[:4]):
                got = run(self.LOOP, self.SPEC, n=len(xs), xs=xs)
                self.assertEqual(same(got), same((sum(xs), len(xs))))

    def test_no_leak(self):
        c = code(self.LOOP, self.SPEC)
        xs = [2 ** 40, 1.5, 3]

        def once():
            drive(lib.Expression(c, namespace(self.SPEC, n=3, xs=xs))())
        self.assertNoLeak(once, repeat=2000)


if __name__ == "__main__":
    unittest.main()
