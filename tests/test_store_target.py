"""Arithmetic whose result the next instruction stores into a fast slot.

When an int or float body's result needs a new object and the next
instruction is a FAST_STORE into a raw slot, the body writes the result into
the object that store lets go of, if nothing else holds it: the left or right
operand when the slot and the stack are its only holders (`x = x + 1` as a
simple compiler emits it), or the slot's old value when only the slot holds
it (`t = x * x`). The store then finds the same object in its slot. These
tests tell the reuse from a fresh object by the object's id before and after
(a fresh result is made while the old value is still alive, so its id
differs), and check the shapes just outside: a value held elsewhere, a cell
slot, a result too wide for the object, another type, another next
instruction, and code without cache slots.
"""

import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec

ADD, SUB, MUL, DIV = (lib.Operand.ADD, lib.Operand.SUBTRACT, lib.Operand.MULTIPLY,
                      lib.Operand.TRUE_DIVIDE)
FNS = {ADD: operator.add, SUB: operator.sub, MUL: operator.mul, DIV: operator.truediv}

# x, y: the operands; t: the store target; i0, i1: the ids around the store
SP = spec(local=("x", "y", "t", "i0", "i1"))
X, Y, T, I0, I1 = range(5)


def compute(site, op, dest):
    """Rows computing x op y (y a constant for the constant sites) as `site`
    emits it, the result stored into slot dest."""
    pair = (op << 8) | 2
    return {
        "pair": [(O.FAST, X), (O.FAST, Y), (O.OBJECT_OPERAND, pair)],
        "inplace": [(O.FAST, X), (O.FAST, Y), (O.OBJECT_INPLACE, pair)],
        "operand_fast": [(O.FAST, X), (O.OBJECT_OPERAND_FAST, (op, Y))],
        "fast_operand_fast": [(O.FAST_OPERAND_FAST, (op, X, Y))],
    }[site] + [(O.FAST_STORE, dest)]


def around(rows, dest):
    """rows between two reads of id(slot dest); returns (i0 == i1, value)."""
    ident = [(O.CONST, id), (O.FAST, dest), (O.CALL, 1)]
    return (ident + [(O.FAST_STORE, I0)] + rows + ident + [(O.FAST_STORE, I1)] +
            [(O.FAST, I0), (O.FAST, I1), (O.OBJECT_COMPARE, (lib.Compare.EQ << 8) | 2),
             (O.FAST, dest), (O.BUILD_LIST, 2), (O.RETURN, 1)])


def fresh(v):
    """A new object equal to v that nothing else holds once the caller drops it."""
    return v + type(v)(0) if type(v) in (int, float) else v


def run(c, setup=None, **bindings):
    """Runs c over a namespace of the bindings, which it holds alone: each
    value is popped from the call's own dict as it is stored."""
    ns = namespace(SP)
    for name in list(bindings):
        ns.store(name, bindings.pop(name))
    if setup:
        setup(ns)
    return drive(lib.Expression(c, ns)())


SITES = ("pair", "inplace", "operand_fast", "fast_operand_fast")


class StoreTarget(unittest.TestCase):

    def test_left_operand_carries_its_own_update(self):
        # x = x op y: the slot and the stack are x's only holders.
        for site in SITES:
            for op, x, y in ((ADD, 10**6, 7), (SUB, 2**40, 3), (MUL, 1.5, 2.0), (ADD, 0.25, 1.0)):
                with self.subTest(site=site, op=op, x=x, y=y):
                    c = code(around(compute(site, op, X), X), SP)
                    # the namespace is x's only holder: the test's values are
                    # rebuilt for each run
                    same, got = run(c, x=fresh(x), y=y)
                    self.assertEqual(got, FNS[op](x, y))
                    self.assertIs(type(got), type(FNS[op](x, y)))
                    self.assertTrue(same)

    def test_sole_old_value_of_another_slot(self):
        # t = x op y with t's old value held by its slot only.
        for site in SITES:
            # ints of one digit into wider objects, negative results too
            for op, x, y, t in ((MUL, 10**6, 3, 10**7), (ADD, 2.5, 0.5, 9.75),
                                (DIV, 7, 2, 0.5), (SUB, 5, 10**6, 2**62),
                                (ADD, 2**40, 1, 2**62), (SUB, -2**40, 2**40, 2**61),
                                (MUL, -1000, 1000, 2**35)):
                if op == DIV and site != "pair":
                    continue
                with self.subTest(site=site, op=op, x=x, y=y, t=t):
                    c = code(around(compute(site, op, T), T), SP)
                    same, got = run(c, x=x, y=y, t=fresh(t))
                    self.assertEqual(got, FNS[op](x, y))
                    self.assertIs(type(got), type(FNS[op](x, y)))
                    self.assertTrue(same)

    def test_operand_kept_by_the_right_place(self):
        # x = y - x: the right operand is the slot's value.
        c = code(around([(O.FAST, Y), (O.FAST, X), (O.OBJECT_OPERAND, (SUB << 8) | 2),
                         (O.FAST_STORE, X)], X), SP)
        same, got = run(c, x=fresh(10**6), y=3 * 10**6)
        self.assertEqual(got, 2 * 10**6)
        self.assertTrue(same)

    def test_square_of_the_stored_variable(self):
        # x = x * x: slot and both stack places hold x.
        c = code(around([(O.FAST, X), (O.FAST, X), (O.OBJECT_OPERAND, (MUL << 8) | 2),
                         (O.FAST_STORE, X)], X), SP)
        same, got = run(c, x=fresh(10**4))
        self.assertEqual(got, 10**8)
        self.assertTrue(same)

    def test_shapes_outside_the_reuse(self):
        # Each makes a new object and leaves every other holder's value alone.
        held = [10**6 + 1, 2.5]
        cases = [
            # (case, op, x, y, target value, namespace setup)
            # the target is held by the test too
            ("held int", ADD, 10**6, 1, lambda: held[0], None),
            ("held float", MUL, 1.5, 2.0, lambda: held[1], None),
            # the result needs two digits, the old value has one
            ("too wide", MUL, 2**20, 2**20, lambda: fresh(10**6), None),
            # a float result for an int target, and the other way round
            ("float into int", MUL, 1.5, 3.0, lambda: fresh(10**6), None),
            ("int into float", MUL, 1000, 1000, lambda: fresh(0.5), None),
            # a cell slot
            ("cell", MUL, 1000, 1000, None,
             lambda ns: ns.bind("t", lib.Ref("t", fresh(10**7)))),
        ]
        for name, op, x, y, target, setup in cases:
            for site in SITES:
                with self.subTest(case=name, site=site):
                    c = code(around(compute(site, op, T), T), SP)
                    if target:
                        same, got = run(c, x=x, y=y, t=target())
                    else:
                        same, got = run(c, setup, x=x, y=y)
                    self.assertEqual(got, FNS[op](x, y))
                    self.assertFalse(same)
        self.assertEqual(held, [10**6 + 1, 2.5])

    def test_next_instruction_not_a_store(self):
        # The result stays on the stack for a POP; the slot's sole value is
        # not touched.
        rows = [(O.FAST, X), (O.FAST, Y), (O.OBJECT_OPERAND, (MUL << 8) | 2), (O.POP, 1)]
        c = code(around(rows, T), SP)
        same, got = run(c, x=10**6, y=3, t=fresh(10**7))
        self.assertEqual(got, 10**7)
        self.assertTrue(same)

    def test_slots_past_the_inline_raw_bits(self):
        # slots 128 and up keep their raw bits out of line: FAST, FAST_STORE
        # and the store target take their general paths there
        names = tuple("v%d" % k for k in range(140))
        sp = spec(local=names)
        far, near = 135, 3
        for dest in (far, near):
            with self.subTest(dest=dest):
                rows = [(O.FAST, far), (O.FAST, near), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                        (O.FAST_STORE, dest), (O.FAST, dest), (O.RETURN, 1)]
                ns = namespace(sp)
                ns.store("v%d" % far, 10**6)
                ns.store("v%d" % near, 7)
                self.assertEqual(drive(lib.Expression(code(rows, sp), ns)()), 10**6 + 7)
                self.assertEqual(ns.get("v%d" % dest), 10**6 + 7)
        ns = namespace(sp)
        with self.assertRaisesRegex(NameError, "v135"):
            drive(lib.Expression(code([(O.FAST, far), (O.RETURN, 1)], sp), ns)())

    def test_store_after_a_label(self):
        # the store is a jump target too; reached by falling through, the
        # body does its work, reached by the jump it runs by itself
        rows = [(O.FAST, Y), (O.JUMP_FALSE, "store"),
                (O.FAST, X), (O.FAST, Y), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                (O.LABEL, "store"), (O.FAST_STORE, X), (O.FAST, X), (O.RETURN, 1)]
        c = code(rows, SP)
        self.assertEqual(run(c, x=fresh(10**6), y=5), 10**6 + 5)
        ns = namespace(SP, x=1, y=0)
        # y = 0 jumps to the store with y itself on the stack
        rows0 = [(O.FAST, Y), (O.FAST, Y), (O.JUMP_FALSE, "store")] + rows[2:]
        self.assertEqual(drive(lib.Expression(code(rows0, SP), ns)()), 0)

    def test_without_cache_slots(self):
        for site in SITES:
            with self.subTest(site=site):
                c = code(around(compute(site, ADD, X), X), SP, cache=False)
                same, got = run(c, x=fresh(10**6), y=5)
                self.assertEqual(got, 10**6 + 5)
                self.assertTrue(same)

    def test_loop_stays_flat(self):
        # s = s + i; i = i + 1 while i < n, as a simple compiler emits it:
        # a long run leaves no more blocks behind than a short one.
        sp = spec(local=("n", "s", "i"))
        lt = lib.Compare.LT
        rows = [(O.CONST, 10**6), (O.CONST, 0), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                (O.FAST_STORE, 1), (O.CONST, 300), (O.CONST, 0),
                (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, 2),
                (O.PUSH_LOOP, None),
                (O.FAST, 2), (O.FAST, 0), (O.CHECK_COMPARE, (lt, 2, "end")),
                (O.FAST, 1), (O.FAST, 2), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, 1),
                (O.FAST, 2), (O.CONST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, 2),
                (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
                (O.CONST, sys.getallocatedblocks), (O.CALL, 0), (O.RETURN, 1)]
        c = code(rows, sp)

        def blocks(n):
            ns = namespace(sp, n=n)
            return drive(lib.Expression(c, ns)()), ns

        blocks(1000)
        small, ns_small = blocks(310)
        large, ns_large = blocks(50000)
        self.assertEqual(ns_large.get("s"), 10**6 + sum(range(300, 50000)))
        self.assertLess(large - small, 10)

    def test_no_leaks(self):
        progs = [code(around(compute(site, op, dest), dest), SP)
                 for site in SITES for op in (ADD, MUL) for dest in (X, T)]

        def once():
            for c in progs:
                for x, y, t in ((10**6, 3, 10**7), (1.5, 2.0, 0.5), (2**20, 2**20, 5000),
                                (10**6, 2.5, 1.0)):
                    run(c, x=fresh(x), y=y, t=fresh(t))
        for _ in range(20):
            once()
        before = sys.getallocatedblocks()
        for _ in range(200):
            once()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
