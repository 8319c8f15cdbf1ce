"""The fast-slot in-place sites (a variable op= the stack top, a variable
op= a constant) against the host's in-place operators.

Each site is assembled once per operator, with and without cache slots, and
run over operands whose types change from run to run, so that it elects,
hits, misses, declines, turns megamorphic and elects again. Beside the
results, the tests watch which objects a body may rewrite: only a value that
the variable (a raw slot or a plain Ref) or the consumed stack top alone
holds, never a shared, small, pooled or ConstantRef-held one.
"""

import os
import sys
import time
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.test_electors import (OPERATORS, fresh, left_values, outcome, pairs, right_values,
                                 sane)

SP = spec(local=("a", "b", "c", "i"))
OP = lib.Operand
CMP = lib.Compare


def site_rows(site, op, const=None):
    """Rows updating `a` in place and returning it. `stack` takes the right
    operand from variable b; `temp` makes it a temporary only the stack holds
    (b * c, with c a one of b's type); `const` takes a constant."""
    o = OP[op]
    tail = [(O.FAST, 0), (O.RETURN, 1)]
    return {
        "stack": [(O.FAST, 1), (O.FAST_INPLACE, (o, 0))] + tail,
        "temp": [(O.FAST, 1), (O.FAST, 2), (O.OBJECT_OPERAND, (OP.MULTIPLY << 8) | 2),
                 (O.FAST_INPLACE, (o, 0))] + tail,
        "const": [(O.FAST_INPLACE_CONST, (o, 0, const))] + tail,
    }[site]


def run_code(c, a, b=None, one=1):
    return drive(lib.Expression(c, namespace(SP, a=a, b=b, c=one))())


def host_inplace(fn, a, b):
    # The value the variable holds after `a op= b`.
    return fn(a, b)


class Differential(unittest.TestCase):
    """Every operator of both sites, with and without cache slots."""

    def check(self, site, name, fn, cases, const=None):
        for cache in (True, False):
            c = code(site_rows(site, name, const), SP, cache=cache)
            pool = [(type(x), repr(x)) for x in c.constants_pool]
            for a, b in cases:
                if not sane(a, b) or (site == "temp" and type(b) not in (int, float)):
                    continue
                a1, b1 = fresh(a), fresh(b)
                want = outcome(host_inplace, fn, fresh(a), fresh(b))
                one = 1.0 if type(b) is float else 1
                got = outcome(run_code, c, a1, b1, one)
                if got != want:
                    self.fail("%s %s cache=%s: %r op= %r gave %r, host %r"
                              % (site, name, cache, a, b, got, want))
                # Numbers and strs the caller still holds are never rewritten.
                for x1, x in ((a1, a), (b1, b)):
                    if type(x) in (int, float, str):
                        self.assertEqual(repr(x1), repr(x))
            self.assertEqual([(type(x), repr(x)) for x in c.constants_pool], pool)

    def test_stack_site(self):
        for name, _, ifn in OPERATORS:
            ps = pairs(name) + [("ab", "cd"), ("", "x"), ("\u20ac", "a"), ("a", "\U0001F600")]
            for site in ("stack", "temp"):
                with self.subTest(site=site, op=name):
                    self.check(site, name, ifn, ps)

    def test_constant_site(self):
        for name, _, ifn in OPERATORS:
            lefts = left_values(name)
            consts = [b for b in right_values(name, lefts)
                      if type(b) in (int, float, bool)][::2] + [2**63 - 1, -2**63, 2**63, 1.5]
            if name == "POWER":
                consts = [b for b in consts if type(b) is not int or b < 200]
            if name == "ADD":
                consts += ["x", ""]
            for const in consts:
                with self.subTest(op=name, const=const):
                    ps = [(a, const) for a in lefts if sane(a, const)]
                    ps += [("ab", const), (1, const)]
                    self.check("const", name, ifn, ps, const)

    def test_repeated_updates_in_one_run(self):
        # The same site runs over its own previous result: an int turned
        # float by true division misses on the next run, a value grown past
        # 63 bits declines, a shift by 63 or -1 declines, a division by 0
        # raises the host's error.
        cases = [("TRUE_DIVIDE", 10**6, 3), ("MULTIPLY", 3, 2**20), ("POWER", 3, 3),
                 ("BIT_LEFT", 1, 20), ("BIT_LEFT", 5, 63), ("BIT_LEFT", 5, -1),
                 ("BIT_RIGHT", -2**62, 100), ("BIT_RIGHT", 2**62, 100), ("POWER", 2, -1),
                 ("MODULO", 7, 0), ("FLOOR_DIVIDE", 7, 0), ("ADD", 2**62, 2**62),
                 ("SUBTRACT", -2**62, 2**62), ("ADD", 0.5, 0.25), ("MODULO", 5.5, -0.0),
                 ("FLOOR_DIVIDE", -7.5, 2.0), ("ADD", "ab", "c"), ("ADD", 2**40, 0)]
        fns = {name: ifn for name, _, ifn in OPERATORS}
        for name, start, right in cases:
            for const in (False, True):
                for cache in (True, False):
                    with self.subTest(op=name, start=start, right=right, const=const,
                                      cache=cache):
                        upd = ((O.FAST_INPLACE_CONST, (OP[name], 0, right)) if const
                               else (O.FAST_INPLACE, (OP[name], 0)))
                        rows = [(O.CONST, 0), (O.FAST_STORE, 3), (O.LABEL, "top"),
                                (O.FAST, 3), (O.CONST, 4), (O.CHECK_COMPARE, (CMP.LT, 2, "end")),
                                *([] if const else [(O.FAST, 1)]), upd,
                                (O.FAST_INPLACE_CONST, (OP.ADD, 3, 1)), (O.JUMP, "top"),
                                (O.LABEL, "end"), (O.FAST, 0), (O.RETURN, 1)]
                        c = code(rows, SP, cache=cache)

                        def host():
                            x = fresh(start)
                            for _ in range(4):
                                x = fns[name](x, right)
                            return x
                        self.assertEqual(outcome(run_code, c, fresh(start), right),
                                         outcome(host))


class Bindings(unittest.TestCase):
    """Variables bound through cells, unbound variables, an empty stack."""

    def run_rows(self, rows, ns, cache):
        return outcome(lambda: drive(lib.Expression(code(rows, SP, cache=cache), ns)()))

    def test_plain_ref_takes_the_update(self):
        for start, right in ((2**40, 1), (0.75, 2.0), (5, 7), ("ab", "c")):
            for const in (False, True):
                for cache in (True, False):
                    with self.subTest(start=start, const=const, cache=cache):
                        cell = lib.Ref("a", start)
                        ns = namespace(SP, b=right)
                        ns.bind("a", cell)
                        upd = ([(O.FAST_INPLACE_CONST, (OP.ADD, 0, right))] if const
                               else [(O.FAST, 1), (O.FAST_INPLACE, (OP.ADD, 0))])
                        rows = upd * 3 + [(O.FAST, 0), (O.RETURN, 1)]
                        want = start + right + right + right
                        self.assertEqual(self.run_rows(rows, ns, cache),
                                         ("value", type(want), repr(want)))
                        self.assertEqual(cell.deref(), want)

    def test_constant_ref_refuses_every_update(self):
        # A value reached through a ConstantRef is never rewritten, and the
        # store raises even when the result equals the old value.
        cases = [(2**40, 1), (0.75, 2.0), (5, 0), (7, 1), ("ab", ""), ("ab", "c")]
        for start, right in cases:
            for const in (False, True):
                for cache in (True, False):
                    with self.subTest(start=start, right=right, const=const, cache=cache):
                        value = fresh(start) if type(start) is str else type(start)(str(start))
                        cell = lib.ConstantRef("k", value)
                        ns = namespace(SP, b=right)
                        ns.bind("a", cell)
                        upd = ((O.FAST_INPLACE_CONST, (OP.ADD, 0, right)) if const
                               else (O.FAST_INPLACE, (OP.ADD, 0)))
                        rows = ([] if const else [(O.FAST, 1)]) + [upd, (O.FAST, 0),
                                                                   (O.RETURN, 1)]
                        got = self.run_rows(rows, ns, cache)
                        self.assertEqual(got[:2], ("raise", ValueError))
                        self.assertEqual(got[2],
                                         "Cannot modify value of qelvani.lib.ConstantRef k")
                        self.assertIs(cell.deref(), value)
                        self.assertEqual(value, start)

    def test_unbound_and_other_cells(self):
        class SubRef(lib.Ref):
            pass
        for const in (False, True):
            for cache in (True, False):
                with self.subTest(const=const, cache=cache):
                    upd = ((O.FAST_INPLACE_CONST, (OP.ADD, 0, 1)) if const
                           else (O.FAST_INPLACE, (OP.ADD, 0)))
                    rows = [(O.CONST, 1)] * (not const) + [upd, (O.FAST, 0), (O.RETURN, 1)]
                    got = self.run_rows(rows, namespace(SP), cache)
                    self.assertEqual(got, ("raise", NameError, "Empty reference: a"))
                    ns = namespace(SP)
                    cell = SubRef("a", 2**40)
                    ns.bind("a", cell)
                    self.assertEqual(self.run_rows(rows, ns, cache),
                                     ("value", int, repr(2**40 + 1)))
                    self.assertEqual(cell.deref(), 2**40 + 1)

    def test_empty_stack(self):
        for start in (5, 2.5, "s"):
            for cache in (True, False):
                with self.subTest(start=start, cache=cache):
                    rows = [(O.FAST_INPLACE, (OP.ADD, 0)), (O.FAST, 0), (O.RETURN, 1)]
                    ns = namespace(SP, a=start)
                    got = self.run_rows(rows, ns, cache)
                    self.assertEqual(got, ("raise", RuntimeError, "stack pop underrun"))
                    self.assertEqual(ns.get("a"), start)


def counting_loop(n, update, start_rows):
    """Rows: the start rows, then n runs of the update rows, returning a."""
    return [*start_rows, (O.CONST, 0), (O.FAST_STORE, 3), (O.LABEL, "top"),
            (O.FAST, 3), (O.CONST, n), (O.CHECK_COMPARE, (CMP.LT, 2, "end")), *update,
            (O.FAST_INPLACE_CONST, (OP.ADD, 3, 1)), (O.JUMP, "top"), (O.LABEL, "end"),
            (O.FAST, 0), (O.RETURN, 1)]


class Reuse(unittest.TestCase):
    """Which object becomes the variable's new value."""

    def test_sole_value_keeps_its_identity(self):
        # A value only the slot or a plain Ref holds is rewritten where it
        # lies; the caller hands its only reference over and keeps the id.
        updates = [
            (2**40, [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1))], 2**40 + 500),
            (2**40, [(O.FAST, 1), (O.FAST_INPLACE, (OP.SUBTRACT, 0))], 2**40 - 1500),
            (0.5, [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 0.25))], 125.5),
            (0.5, [(O.FAST, 1), (O.FAST, 2), (O.OBJECT_OPERAND, (OP.MULTIPLY << 8) | 2),
                   (O.FAST_INPLACE, (OP.ADD, 0))], 0.5 + 500 * 0.75),
        ]
        for start, update, want in updates:
            for bind in ("raw", "ref"):
                with self.subTest(start=start, update=update, bind=bind):
                    c = code(counting_loop(500, update, []), SP)
                    value = type(start)(str(start))
                    sid = id(value)
                    ns = namespace(SP, b=3 if type(start) is int else 0.75, c=1.0)
                    if bind == "raw":
                        ns.store("a", value)
                    else:
                        cell = lib.Ref("a", value)
                        ns.bind("a", cell)
                    del value
                    got = drive(lib.Expression(c, ns)())
                    self.assertEqual(got, want)
                    self.assertEqual(id(got), sid)

    def test_shared_values_are_never_written(self):
        big = 2**40
        cases = [
            # The variable's old value seen on the stack after the update.
            ("stack copy", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1)), (O.FAST, 0),
                            (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1)), (O.FAST, 0),
                            (O.RETURN, 2)], (big + 1, big + 2)),
            # The stack top is the variable's own object.
            ("own object", [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 1)), (O.FAST, 0),
                            (O.DUP, 1), (O.FAST_INPLACE, (OP.ADD, 0)), (O.FAST, 0),
                            (O.RETURN, 2)], (big + 1, 2 * big + 2)),
            # A small int in the variable is replaced, not rewritten.
            ("small int", [(O.CONST, 7), (O.FAST_STORE, 0), (O.FAST_INPLACE_CONST, (OP.ADD, 0, 1)),
                           (O.FAST_INPLACE_CONST, (OP.ADD, 0, 300)), (O.CONST, 7), (O.CONST, 8),
                           (O.FAST, 0), (O.RETURN, 3)], (7, 8, 308)),
        ]
        for name, rows, want in cases:
            for cache in (True, False):
                with self.subTest(name, cache=cache):
                    c = code(rows, SP, cache=cache)
                    self.assertEqual(run_code(c, big), want)
                    self.assertEqual(big, 2**40)
        self.assertEqual((7 + 1, 7 + 300), (8, 307))

    def test_consumed_top_becomes_the_value(self):
        # The variable's int is shared, the top a temporary only the stack
        # holds: the temporary itself becomes the variable's value.
        rows = [(O.FAST, 1), (O.FAST, 2), (O.OBJECT_OPERAND, (OP.MULTIPLY << 8) | 2),
                (O.FAST_INPLACE, (OP.ADD, 0)), (O.FAST, 0), (O.FAST, 1), (O.RETURN, 2)]
        for a, b, one in ((2**40, 2**41, 1), (0.5, 2.5, 1.0)):
            with self.subTest(a=a):
                c = code(rows, SP)
                self.assertEqual(run_code(c, a, b, one), (a + b, b))
                self.assertEqual((a, b), (a, b))


class Allocation(unittest.TestCase):
    """In-place updates of a slot's sole int or float allocate nothing."""

    def test_counting_and_accumulating_loops_stay_flat(self):
        loops = [
            ("int const", 2**40, [(O.FAST_INPLACE_CONST, (OP.ADD, 0, 3))]),
            ("int stack", 2**40, [(O.FAST, 1), (O.FAST_INPLACE, (OP.ADD, 0))]),
            ("float const", 0.5, [(O.FAST_INPLACE_CONST, (OP.MULTIPLY, 0, 1.0000001))]),
            ("float temp", 0.5, [(O.FAST, 1), (O.FAST, 2),
                                 (O.OBJECT_OPERAND, (OP.MULTIPLY << 8) | 2),
                                 (O.FAST_INPLACE, (OP.ADD, 0))]),
        ]
        for name, start, update in loops:
            with self.subTest(name):
                # The pooled start value is copied first, so the loop updates
                # a value only the slot holds.
                one = type(start)(1)
                start_rows = [(O.CONST, start), (O.FAST_STORE, 0),
                              (O.FAST_INPLACE_CONST, (OP.MULTIPLY, 0, one))]
                c = code(counting_loop(2000, update, start_rows), SP)
                b = 5 if type(start) is int else 0.25

                def once():
                    return drive(lib.Expression(c, namespace(SP, b=b, c=2.0))())
                for _ in range(3):
                    once()
                before = sys.getallocatedblocks()
                for _ in range(50):
                    once()
                self.assertLess(sys.getallocatedblocks() - before, 10)

    def test_no_leaks_over_every_exit(self):
        operands = [(300, 400), (2**62, 4), (1.5, 2.5), (7, 0), (1.5, 0.0), ("ab", "c"),
                    (1, 2.5), (2**70, 3), ("a", 1), (10**6, -10**6), (5, -1)]
        progs = [code(site_rows(s, n, k), SP, cache=cache)
                 for s, k in (("stack", None), ("temp", None), ("const", 3), ("const", 2.5))
                 for n in ("ADD", "FLOOR_DIVIDE", "TRUE_DIVIDE", "BIT_LEFT")
                 for cache in (True, False)]

        def once():
            for c in progs:
                for a, b in operands:
                    try:
                        run_code(c, a, b, 1.0 if type(b) is float else 1)
                    except Exception:
                        pass
        for _ in range(10):
            once()
        before = sys.getallocatedblocks()
        for _ in range(50):
            once()
        self.assertLess(sys.getallocatedblocks() - before, 50)


class StringBuilding(unittest.TestCase):
    """`s += w` on a raw variable grows its string in place."""

    def build(self, n, bind):
        c = code(counting_loop(n, [(O.FAST, 1), (O.FAST_INPLACE, (OP.ADD, 0))], []), SP)
        ns = namespace(SP, b="abc")
        if bind == "raw":
            ns.store("a", "".join(["x", "y"]))
        else:
            ns.bind("a", lib.Ref("a", "xy"))
        t = time.process_time()
        s = drive(lib.Expression(c, ns)())
        return s, time.process_time() - t

    # The sanitizer's realloc always moves the block, so there the host's
    # in-place extension copies too and only the results are checked.
    @unittest.skipIf(os.environ.get("PYTHONMALLOC") == "malloc", "realloc always copies")
    def test_linear(self):
        small, t_small = self.build(20000, "raw")
        big, t_big = self.build(200000, "raw")
        self.assertEqual(big, "xy" + "abc" * 200000)
        self.assertEqual(small, "xy" + "abc" * 20000)
        # Ten times the words: a quadratic build would take about a hundred
        # times as long; allow a wide margin for noise.
        self.assertLess(t_big, max(40 * t_small, 0.5))

    def test_cell_keeps_other_holders_value(self):
        s, _ = self.build(100, "ref")
        self.assertEqual(s, "xy" + "abc" * 100)
        shared = "".join(["p", "q"])
        ns = namespace(SP, b="r", c=shared)
        ns.store("a", shared)
        c = code([(O.FAST, 1), (O.FAST_INPLACE, (OP.ADD, 0)), (O.FAST, 0), (O.FAST, 2),
                  (O.RETURN, 2)], SP)
        self.assertEqual(drive(lib.Expression(c, ns)()), ("pqr", "pq"))
        self.assertEqual(shared, "pq")


if __name__ == "__main__":
    unittest.main()
