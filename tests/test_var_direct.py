"""The by-name forms' direct case and the shapes around it.

VAR, VAR_STORE and VAR_INPLACE_CONST serve a name that a plain namespace
binds to a raw fast slot (VAR also one holding a plain cell with a value)
without the namespace unit's general lookup; every other shape (a bindings
dictionary, a cell of another kind or an empty one, a name equal to a slot
name but not the same object, a module namespace, an empty slot) takes the
general path. Each shape must give the same values, errors and effects either way,
and VAR_INPLACE_CONST must update a slot's sole int or float in place.
"""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

ADD, SUB, MUL = lib.Operand.ADD, lib.Operand.SUBTRACT, lib.Operand.MULTIPLY
SP = spec(local=("x", "y", "i0", "i1", "val"))


def run(rows, ns):
    return drive(lib.Expression(code(rows, SP), ns)())


def unshared(s):
    """A str equal to s that is not the same object: built from its code
    points, past the host's cache of one-character strs."""
    u = (s + "\u20ac")[:-1]
    assert u == s and u is not s
    return u


def outcome(thunk):
    try:
        return ("value", thunk())
    except Exception as exc:  # the outcome itself is compared
        return ("raise", type(exc), str(exc))


def kinds():
    """(label, namespace maker) for the namespace shapes; each maker binds
    x to the value given."""
    def plain(v):
        return namespace(SP, x=v)

    def cell(v):
        ns = namespace(SP)
        ns.bind("x", lib.Ref("x", v))
        return ns

    def collector(v):
        # a CollectorNamespace whose bindings dictionary holds another name
        ns = lib.CollectorNamespace(None, None, ["x", "y", "i0", "i1", "val"])
        ns.store("x", v)
        ns.store("other", 0)
        return ns

    def module(v):
        ns = lib.ModuleNamespace("m", {})
        ns.store("x", v)
        return ns

    return [("plain", plain), ("cell", cell), ("collector", collector), ("module", module)]


class VarLoadStore(unittest.TestCase):

    def test_load_and_store_in_every_shape(self):
        for label, make in kinds():
            for same, name in ((True, "val"), (False, unshared("val"))):
                with self.subTest(kind=label, same_name=same):
                    ns = make(10)
                    ns.store("val", 10)
                    rows = [(O.VAR, name), (O.CONST, 5), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                            (O.VAR_STORE, name), (O.VAR_INPLACE_CONST, (ADD, name, 10**6, 0)),
                            (O.VAR, "val"), (O.RETURN, 1)]
                    self.assertEqual(run(rows, ns), 10**6 + 15)
                    self.assertEqual(ns.get("val"), 10**6 + 15)

    def test_empty_slot(self):
        ns = namespace(SP)
        with self.assertRaisesRegex(NameError, "Empty reference: x"):
            run([(O.VAR, "x"), (O.RETURN, 1)], ns)
        with self.assertRaisesRegex(NameError, "Empty reference: x"):
            run([(O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)), (O.RETURN_CONST, None)], ns)
        # a store fills the empty slot
        self.assertEqual(run([(O.CONST, 3), (O.VAR_STORE, "x"), (O.VAR, "x"), (O.RETURN, 1)], ns),
                         3)

    def test_store_releases_the_old_value_after_the_slot_is_rewritten(self):
        seen = []

        class Witness:
            def __del__(self):
                # the slot already holds the new value when the old one goes
                seen.append(ns.get("x"))

        ns = namespace(SP, x=Witness())
        run([(O.CONST, "new"), (O.VAR_STORE, "x"), (O.RETURN_CONST, None)], ns)
        self.assertEqual(seen, ["new"])

    def test_store_through_a_cell(self):
        cell = lib.Ref("x", 1)
        ns = namespace(SP)
        ns.bind("x", cell)
        run([(O.CONST, 2), (O.VAR_STORE, "x"), (O.RETURN_CONST, None)], ns)
        self.assertEqual(cell.deref(), 2)


def ident(name, into):
    return [(O.CONST, id), (O.VAR, name), (O.CALL, 1), (O.VAR_STORE, into)]


class VarInplaceConst(LeakCheck, unittest.TestCase):

    def update(self, start, op, const, ns=None):
        """x = start (a fresh object only the slot holds), then x op= const;
        (same object, value of x)."""
        ns = ns if ns is not None else namespace(SP)
        rows = ([(O.CONST, start), (O.CONST, type(start)(0)),
                 (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.VAR_STORE, "x")] + ident("x", "i0") +
                [(O.VAR_INPLACE_CONST, (op, "x", const, 0))] + ident("x", "i1") +
                [(O.VAR, "i0"), (O.VAR, "i1"), (O.OBJECT_COMPARE, (lib.Compare.EQ << 8) | 2),
                 (O.VAR, "x"), (O.BUILD_LIST, 2), (O.RETURN, 1)])
        return run(rows, ns)

    def test_sole_value_updated_in_place(self):
        cases = [(10**6, ADD, 5), (10**6, SUB, 7), (1000, MUL, 1000), (2**40, ADD, -1),
                 (0.5, ADD, 1.25), (3.0, MUL, 0.5), (2.0, SUB, 4.0)]
        for start, op, const in cases:
            with self.subTest(start=start, op=op, const=const):
                same, got = self.update(start, op, const)
                want = {ADD: start + const, SUB: start - const, MUL: start * const}[op]
                self.assertEqual(got, want)
                self.assertIs(type(got), type(want))
                self.assertTrue(same)

    def test_new_objects(self):
        # small results, a result too wide for the object, ints beyond 63
        # bits, a float with an int, other operators and types: all correct,
        # none in place
        cases = [(300, SUB, 100, 200), (255, ADD, 1, 256), (2**20, MUL, 2**20, 2**40),
                 (2**62, MUL, 4, 2**64), (1.5, ADD, 1, 2.5), (10**6, lib.Operand.MODULO, 7,
                                                              10**6 % 7),
                 (10**6, ADD, 1.5, 10**6 + 1.5)]
        for start, op, const, want in cases:
            with self.subTest(start=start, op=op, const=const):
                same, got = self.update(start, op, const)
                self.assertEqual(got, want)
                self.assertIs(type(got), type(want))
                self.assertFalse(same)

    def test_shared_values_keep_theirs(self):
        held = 10**6 + 1
        ns = namespace(SP, x=held)
        run([(O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)), (O.RETURN_CONST, None)], ns)
        self.assertEqual(ns.get("x"), 10**6 + 2)
        self.assertEqual(held, 10**6 + 1)
        # a constant that the slot holds too is never written
        c = code([(O.CONST, 10**7), (O.VAR_STORE, "x"), (O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)),
                  (O.VAR, "x"), (O.RETURN, 1)], SP)
        for _ in range(3):
            self.assertEqual(drive(lib.Expression(c, namespace(SP))()), 10**7 + 1)
        self.assertEqual(c.constants_pool[0], 10**7)

    def test_other_shapes_and_errors(self):
        for label, make in kinds():
            with self.subTest(kind=label):
                ns = make(10**6)
                run([(O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)), (O.RETURN_CONST, None)], ns)
                self.assertEqual(ns.get("x"), 10**6 + 1)
        ns = namespace(SP, x="ab")
        run([(O.VAR_INPLACE_CONST, (ADD, "x", "c", 0)), (O.RETURN_CONST, None)], ns)
        self.assertEqual(ns.get("x"), "abc")
        ns = namespace(SP, x="ab")
        with self.assertRaises(TypeError):
            run([(O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)), (O.RETURN_CONST, None)], ns)
        self.assertEqual(ns.get("x"), "ab")
        ns = namespace(SP)
        ns.bind("x", lib.ConstantRef("x", 5))
        with self.assertRaises(Exception):
            run([(O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)), (O.RETURN_CONST, None)], ns)
        self.assertEqual(ns.get("x"), 5)

    def test_load_through_every_cell_kind(self):
        # A slot holding a plain Ref or a ConstantRef with a value is read in
        # place; an empty one, another kind or a subclass goes through the
        # cell's own read: VAR gives what the namespace's resolve gives.
        class OwnDeref(lib.Ref):
            def deref(self):
                return "own"

        cells = [("ref", lib.Ref("x", 1)), ("constant", lib.ConstantRef("x", 2)),
                 ("empty", lib.Ref("x")), ("memoized", lib.MemoizedRef("x", lambda: 3)),
                 ("subclass", OwnDeref("x", 4))]
        for label, cell in cells:
            with self.subTest(cell=label):
                ns = namespace(SP)
                ns.bind("x", cell)
                want = outcome(lambda: ns.resolve("x"))
                for _ in range(2):
                    self.assertEqual(outcome(lambda: run([(O.VAR, "x"), (O.RETURN, 1)], ns)), want)
                if label == "ref":
                    cell.store(5)
                    self.assertEqual(run([(O.VAR, "x"), (O.RETURN, 1)], ns), 5)

    def test_counting_loop_stays_flat(self):
        # while i < n: i += 1 by name, from a value past the small ints: a
        # long run leaves no more blocks behind than a short one
        sp = spec(local=("n", "i"))
        rows = [(O.CONST, 10**6), (O.CONST, 0), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                (O.VAR_STORE, "i"), (O.PUSH_LOOP, None),
                (O.VAR, "i"), (O.VAR, "n"), (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 2),
                (O.JUMP_FALSE, "end"), (O.VAR_INPLACE_CONST, (ADD, "i", 1, 0)), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
                (O.CONST, sys.getallocatedblocks), (O.CALL, 0), (O.RETURN, 1)]
        c = code(rows, sp)

        def blocks(n):
            ns = namespace(sp, n=n)
            return drive(lib.Expression(c, ns)()), ns.get("i")

        blocks(10**6 + 10)
        small, _ = blocks(10**6 + 10)
        large, i = blocks(10**6 + 50000)
        self.assertEqual(i, 10**6 + 50000)
        self.assertLess(large - small, 10)

    def test_no_leaks(self):
        def once():
            for start, op, const in ((10**6, ADD, 5), (300, SUB, 100), (0.5, MUL, 3.0),
                                     (2**62, MUL, 4), (10**6, ADD, 1.5)):
                self.update(start, op, const)
            for label, make in kinds():
                ns = make(10**6)
                run([(O.VAR, "x"), (O.VAR_STORE, "y"), (O.VAR_INPLACE_CONST, (ADD, "x", 1, 0)),
                     (O.RETURN_CONST, None)], ns)
        self.assertNoLeak(once, repeat=300)


if __name__ == "__main__":
    unittest.main()
