"""The unpack opcodes (UNPACK, UNPACK_STAR, UNPACK_VAR, UNPACK_FAST) and the
operand opcodes that apply an operator to variables and constants without
electing a body (VAR_OPERAND_CONST, OBJECT_OPERAND_VAR, VAR_OPERAND_VAR)."""

import unittest

import qelvani.lib as lib
from tests.qelasm import O, namespace, run, spec
from tests.support import LeakCheck

OP = lib.Operand


def stack_after(rows, n, nspec=None, **bindings):
    """Runs rows, then returns the top n values as a list, deepest first."""
    return run(list(rows) + [(O.BUILD_LIST, n), (O.RETURN, 1)], nspec, **bindings)


def items(*values):
    """A one-shot iterator over values that is not a list or tuple."""
    return (v for v in values)


class UnpackTest(unittest.TestCase, LeakCheck):
    def test_items_end_up_first_on_top(self):
        # BUILD_LIST shows the stack deepest first: item 0 is last, on top.
        for name, seq, n, expect in [
                ("list", [1, 2, 3], 3, [3, 2, 1]),
                ("tuple", (1, 2), 2, [2, 1]),
                ("str", "ab", 2, ["b", "a"]),
                ("generator", items(1, 2, 3), 3, [3, 2, 1]),
                ("dict keys", {"k": 1, "j": 2}, 2, ["j", "k"]),
                ("past one segment", list(range(100)), 100, list(range(99, -1, -1)))]:
            with self.subTest(name):
                self.assertEqual(stack_after([(O.CONST, seq), (O.UNPACK, n)], n), expect)

    def test_stores_pop_items_in_order(self):
        rows = [(O.CONST, (1, 2, 3)), (O.UNPACK, 3), (O.FAST_STORE, 0), (O.FAST_STORE, 1),
                (O.FAST_STORE, 2), (O.FAST3, (0, 1, 2)), (O.BUILD_LIST, 3), (O.RETURN, 1)]
        self.assertEqual(run(rows, spec(local=("a", "b", "c"))), [1, 2, 3])

    def test_zero_items(self):
        rows = [(O.CONST, "below"), (O.CONST, []), (O.UNPACK, 0), (O.RETURN, 1)]
        self.assertEqual(run(rows), "below")
        with self.assertRaisesRegex(ValueError, r"^UNPACK: expected 0 elements, got 1$"):
            run([(O.CONST, [1]), (O.UNPACK, 0), (O.RETURN_CONST, None)])

    def test_errors(self):
        def boom():
            yield 1
            raise KeyError("from the iterator")
        for name, seq, n, exc, message in [
                ("too few", [1, 2], 3, ValueError, r"^UNPACK: expected 3 elements, got 2$"),
                ("too many", (1, 2, 3, 4), 3, ValueError, r"^UNPACK: expected 3 elements, got 4$"),
                ("iterator too long", items(1, 2, 3, 4), 3, ValueError,
                 r"^UNPACK: expected 3 elements, got more$"),
                ("iterator too short", items(1), 2, ValueError,
                 r"^UNPACK: expected 2 elements, got 1$"),
                ("not iterable", 5, 2, TypeError,
                 r"^UNPACK: cannot unpack non-iterable int object$"),
                ("iterator error passes", boom(), 2, KeyError, "from the iterator")]:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, message):
                    run([(O.CONST, seq), (O.UNPACK, n), (O.RETURN_CONST, None)])

    def test_no_leak(self):
        ok = [(O.CONST, [object(), object()]), (O.UNPACK, 2), (O.POP, 2), (O.RETURN_CONST, None)]
        bad = [(O.CONST, "abc"), (O.UNPACK, 2), (O.RETURN_CONST, None)]

        def both():
            run(ok)
            with self.assertRaises(ValueError):
                run(bad)
        self.assertNoLeak(both, repeat=2000)


class UnpackStarTest(unittest.TestCase, LeakCheck):
    def test_layout(self):
        for name, seq, left, right, expect in [
                ("both sides", (1, 2, 3, 4), 1, 1, [4, (2, 3), 1]),
                ("empty middle", (1, 2), 1, 1, [2, (), 1]),
                ("left only", [1, 2, 3, 4], 2, 0, [(3, 4), 2, 1]),
                ("right only", [1, 2, 3], 0, 2, [3, 2, (1,)]),
                ("generator", items(1, 2, 3), 1, 1, [3, (2,), 1]),
                ("past one segment", tuple(range(40)), 20, 15,
                 list(range(39, 24, -1)) + [tuple(range(20, 25))] + list(range(19, -1, -1)))]:
            with self.subTest(name):
                got = stack_after([(O.CONST, seq), (O.UNPACK_STAR, (left, right))],
                                  left + right + 1)
                self.assertEqual(got, expect)
                self.assertIs(type(got[right]), tuple)

    def test_stores_pop_head_middle_tail(self):
        rows = [(O.CONST, [1, 2, 3, 4, 5]), (O.UNPACK_STAR, (2, 1)), (O.FAST_STORE, 0),
                (O.FAST_STORE, 1), (O.FAST_STORE, 2), (O.FAST_STORE, 3),
                (O.FAST4, (0, 1, 2, 3)), (O.BUILD_LIST, 4), (O.RETURN, 1)]
        self.assertEqual(run(rows, spec(local=("a", "b", "m", "z"))), [1, 2, (3, 4), 5])

    def test_errors(self):
        for name, seq, left, right, exc, message in [
                ("too short", (1,), 1, 1, ValueError,
                 r"^UNPACK_STAR: expected at least 2 elements, got 1$"),
                ("nothing to take", (1, 2), 0, 0, ValueError,
                 r"^UNPACK_STAR requires left \+ right > 0$"),
                ("not iterable", None, 1, 0, TypeError,
                 r"^UNPACK_STAR: cannot unpack non-iterable NoneType object$")]:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, message):
                    run([(O.CONST, seq), (O.UNPACK_STAR, (left, right)), (O.RETURN_CONST, None)])

    def test_no_leak(self):
        ok = [(O.CONST, items), (O.CONST, 1), (O.CONST, 2), (O.CONST, 3), (O.CALL, 3),
              (O.UNPACK_STAR, (1, 1)), (O.POP, 3), (O.RETURN_CONST, None)]
        bad = [(O.CONST, [1]), (O.UNPACK_STAR, (1, 1)), (O.RETURN_CONST, None)]

        def both():
            run(ok)
            with self.assertRaises(ValueError):
                run(bad)
        self.assertNoLeak(both, repeat=2000)


class UnpackVarTest(unittest.TestCase, LeakCheck):
    S = spec(local=("a", "b"))

    def test_binds_both(self):
        ns = namespace(self.S)
        run([(O.CONST, [1, 2]), (O.UNPACK_VAR, ("a", "b")), (O.RETURN_CONST, None)], ns=ns)
        self.assertEqual((ns.deref("a"), ns.deref("b")), (1, 2))

    def test_module_namespace_creates_bindings(self):
        mod = lib.ModuleNamespace("m", {})
        run([(O.CONST, "xy"), (O.UNPACK_VAR, ("a", "b")), (O.RETURN_CONST, None)], ns=mod)
        self.assertEqual((mod.deref("a"), mod.deref("b")), ("x", "y"))

    def test_errors(self):
        for name, seq, exc, message in [
                ("not iterable", 5, TypeError,
                 r"^UNPACK_VAR: cannot unpack non-iterable int object$"),
                ("three items", (1, 2, 3), ValueError,
                 r"^UNPACK_VAR: expected 2 elements, got 3$")]:
            with self.subTest(name):
                ns = namespace(self.S, a="old")
                with self.assertRaisesRegex(exc, message):
                    run([(O.CONST, seq), (O.UNPACK_VAR, ("a", "b")), (O.RETURN_CONST, None)],
                        ns=ns)
                self.assertEqual(ns.deref("a"), "old")

    def test_second_store_fails_first_stays(self):
        ns = namespace(spec(local=("a",)))
        with self.assertRaisesRegex(NameError, "^No such reference: nope$"):
            run([(O.CONST, (1, 2)), (O.UNPACK_VAR, ("a", "nope")), (O.RETURN_CONST, None)], ns=ns)
        self.assertEqual(ns.deref("a"), 1)

    def test_no_leak(self):
        ns = namespace(self.S)
        rows = [(O.CONST, (object(), object())), (O.UNPACK_VAR, ("a", "b")),
                (O.CONST, (1, 2)), (O.UNPACK_VAR, ("a", "c")), (O.RETURN_CONST, None)]

        def once():
            with self.assertRaises(NameError):
                run(rows, ns=ns)
        self.assertNoLeak(once, repeat=2000)


class UnpackFastTest(unittest.TestCase, LeakCheck):
    def test_stores_slots(self):
        rows = [(O.CONST, (1, 2)), (O.UNPACK_FAST, (1, 0)), (O.FAST2, (0, 1)), (O.BUILD_LIST, 2),
                (O.RETURN, 1)]
        self.assertEqual(run(rows, spec(local=("a", "b"))), [2, 1])

    def test_cell_slot_stores_through_the_cell(self):
        # A closure slot holds the parent's cell: the store reaches the parent.
        top = namespace(spec(local=("c",)), c="before")
        inner = spec(local=("a",), closure=("c",))
        ns = namespace(inner, parent=top)
        run([(O.CONST, ("x", "y")), (O.UNPACK_FAST, (0, 1)), (O.RETURN_CONST, None)], inner, ns=ns)
        self.assertEqual((ns.deref("a"), top.deref("c")), ("x", "y"))

    def test_same_slot_twice_keeps_the_second(self):
        rows = [(O.CONST, [1, 2]), (O.UNPACK_FAST, (0, 0)), (O.FAST, 0), (O.RETURN, 1)]
        self.assertEqual(run(rows, spec(local=("a",))), 2)

    def test_errors_leave_slots(self):
        for seq, message in [(3.5, r"^UNPACK_FAST: cannot unpack non-iterable float object$"),
                             ([1], r"^UNPACK_FAST: expected 2 elements, got 1$")]:
            with self.subTest(seq=seq):
                ns = namespace(spec(local=("a", "b")), a="old")
                with self.assertRaisesRegex((TypeError, ValueError), message):
                    run([(O.CONST, seq), (O.UNPACK_FAST, (0, 1)), (O.RETURN_CONST, None)],
                        spec(local=("a", "b")), ns=ns)
                self.assertEqual(ns.deref("a"), "old")

    def test_no_leak(self):
        rows = [(O.CONST, [object(), object()]), (O.UNPACK_FAST, (0, 1)),
                (O.CONST, (object(), object())), (O.UNPACK_FAST, (1, 0)), (O.RETURN_CONST, None)]
        self.assertNoLeak(lambda: run(rows, spec(local=("a", "b"))), repeat=2000)


class OperandOpsTest(unittest.TestCase, LeakCheck):
    S = spec(local=("s", "t"))

    def test_results(self):
        for name, rows, bindings, expect in [
                ("var op const", [(O.VAR_OPERAND_CONST, (OP.SUBTRACT, "s", 1))], {"s": 10}, 9),
                ("var op const str", [(O.VAR_OPERAND_CONST, (OP.ADD, "s", "!"))], {"s": "hi"},
                 "hi!"),
                ("object op var", [(O.CONST, 10), (O.OBJECT_OPERAND_VAR, (OP.SUBTRACT, "s"))],
                 {"s": 3}, 7),
                ("var op var", [(O.VAR_OPERAND_VAR, (OP.POWER, "s", "t"))], {"s": 2, "t": 10},
                 1024),
                ("var op itself", [(O.VAR_OPERAND_VAR, (OP.MULTIPLY, "s", "s"))], {"s": 3}, 9)]:
            with self.subTest(name):
                self.assertEqual(run(rows + [(O.RETURN, 1)], self.S, **bindings), expect)

    def test_object_operand_var_replaces_the_top_only(self):
        rows = [(O.CONST, "below"), (O.CONST, [1]), (O.OBJECT_OPERAND_VAR, (OP.ADD, "s")),
                (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows, self.S, s=[2]), ["below", [1, 2]])

    def test_errors(self):
        for name, rows, bindings, exc, message in [
                ("const: unbound", [(O.VAR_OPERAND_CONST, (OP.ADD, "s", 1))], {}, NameError,
                 "^Empty reference: s$"),
                ("var var: first unbound", [(O.VAR_OPERAND_VAR, (OP.ADD, "s", "t"))], {"t": 1},
                 NameError, "^Empty reference: s$"),
                ("var var: second unbound", [(O.VAR_OPERAND_VAR, (OP.ADD, "s", "t"))], {"s": 1},
                 NameError, "^Empty reference: t$"),
                ("object var: unbound", [(O.CONST, 10), (O.OBJECT_OPERAND_VAR, (OP.SUBTRACT, "s"))],
                 {}, NameError, "^Empty reference: s$"),
                ("object var: operator fails",
                 [(O.CONST, 10), (O.OBJECT_OPERAND_VAR, (OP.SUBTRACT, "s"))], {"s": "x"},
                 TypeError, "unsupported operand"),
                ("object var: stack underrun", [(O.OBJECT_OPERAND_VAR, (OP.ADD, "s"))], {"s": 1},
                 RuntimeError, "underrun"),
                ("division by zero", [(O.VAR_OPERAND_CONST, (OP.TRUE_DIVIDE, "s", 0))], {"s": 1},
                 ZeroDivisionError, "division by zero")]:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, message):
                    run(rows + [(O.RETURN, 1)], self.S, **bindings)

    def test_no_leak(self):
        big = 10 ** 30
        rows = [(O.VAR_OPERAND_CONST, (OP.ADD, "s", big)), (O.OBJECT_OPERAND_VAR, (OP.ADD, "s")),
                (O.VAR_OPERAND_VAR, (OP.ADD, "s", "t")), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        bad = [(O.CONST, big), (O.OBJECT_OPERAND_VAR, (OP.ADD, "t")), (O.RETURN, 1)]

        def both():
            run(rows, self.S, s=big, t=big)
            with self.assertRaises(TypeError):
                run(bad, self.S, t="x")
            with self.assertRaises(NameError):
                run(bad, self.S)
        self.assertNoLeak(both, repeat=2000)


if __name__ == "__main__":
    unittest.main()
