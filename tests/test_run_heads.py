"""Runs of FAST, FAST or CONST, and a comparison or arithmetic site (with the
store after it) served by one handler at the run's first instruction, once
the site holds its int or float body.

Every case runs one Code many times: the first runs elect the site, the later
ones go through the run's head. The outcome must be what the instructions
give one by one: the operator module's value and type, the same errors as
code without cache slots, no object held elsewhere written, nothing leaked.
The shapes just outside the head (other types, wide ints, overflow, results
that need a new object, cells, slots past 128, an unbound slot, a jump into
the middle of a run, a site that went generic) take the plain handlers.
"""

import itertools
import math
import operator
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

Op, C = lib.Operand, lib.Compare
ADD, SUB, MUL, MOD = Op.ADD, Op.SUBTRACT, Op.MULTIPLY, Op.MODULO
FNS = {ADD: operator.add, SUB: operator.sub, MUL: operator.mul, MOD: operator.mod}
IFNS = {ADD: operator.iadd, SUB: operator.isub, MUL: operator.imul, MOD: operator.imod}
CMPS = {C.LT: operator.lt, C.LE: operator.le, C.GT: operator.gt, C.GE: operator.ge}

SP = spec(local=("a", "b", "z"))
A, B, Z = range(3)

INTS = [0, 1, -1, 255, 256, 257, -5, -6, 2**30 - 1, 2**30, -2**30, 2**62, 2**62 - 1, -2**62,
        2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64 + 5, 10**30]
FLOATS = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 1e308, 5e-324]


def fresh(v):
    """A new object equal to v that nothing else holds once the caller drops
    it (ints and floats; other values as they are)."""
    if type(v) is float:
        return v * 1.0  # -0.0 + 0.0 would be 0.0
    return v + 0 if type(v) is int else v


def same(test, got, want):
    """Outcomes agree: kind, value or error type and message, and type of a
    value (a NaN equals a NaN here)."""
    test.assertEqual(repr(got), repr(want))
    if got[0] == "value" and want[0] == "value":
        test.assertIs(type(got[1]), type(want[1]))


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc), str(exc))


def run_code(c, setup=None, **bindings):
    """Runs c over a namespace of the bindings, which it holds alone: each
    value is popped from the call's own dict as it is stored."""
    ns = namespace(SP)
    for k in list(bindings):
        ns.store(k, bindings.pop(k))
    if setup:
        setup(ns)
    return drive(lib.Expression(c, ns)())


def compare_rows(kind, right):
    """a <kind> b (or the constant) as CHECK_COMPARE branching to one of two
    returns."""
    second = (O.FAST, B) if right == "fast" else (O.CONST, right[1])
    return [(O.FAST, A), second, (O.CHECK_COMPARE, (kind, 2, "no", 0)),
            (O.CONST, True), (O.RETURN, 1), (O.LABEL, "no"), (O.CONST, False), (O.RETURN, 1)]


def pair_rows(site, op, right, dest):
    """z-or-a-or-b = a op b (or the constant), then the stored slot returned;
    with dest None the result is returned from the stack."""
    second = (O.FAST, B) if right == "fast" else (O.CONST, right[1])
    if dest is None:
        return [(O.FAST, A), second, (site, (op << 8) | 2), (O.RETURN, 1)]
    return [(O.FAST, A), second, (site, (op << 8) | 2), (O.FAST_STORE, dest),
            (O.FAST, dest), (O.RETURN, 1)]


def left_rows(left, op=MUL):
    """The left operand pushed by a plain FAST a (NOOP after it, so that no
    head takes it in), or computed as a temporary: a * 1 (a head of its own)."""
    if left == "slot":
        return [(O.FAST, A), (O.NOOP, None)]
    return [(O.FAST, A), (O.CONST, 1), (O.OBJECT_OPERAND, (op << 8) | 2)]


def top_compare_rows(left, kind, right):
    second = (O.FAST, B) if right == "fast" else (O.CONST, right[1])
    return left_rows(left) + [second, (O.CHECK_COMPARE, (kind, 2, "no", 0)),
                              (O.CONST, True), (O.RETURN, 1), (O.LABEL, "no"), (O.CONST, False),
                              (O.RETURN, 1)]


def top_pair_rows(left, site, op, right, dest):
    second = (O.FAST, B) if right == "fast" else (O.CONST, right[1])
    tail = [(O.RETURN, 1)] if dest is None else [(O.FAST_STORE, dest), (O.FAST, dest), (O.RETURN, 1)]
    return left_rows(left) + [second, (site, (op << 8) | 2)] + tail


def item_rows(right, dest):
    """z = a[b] (or a[constant]) and z returned, or a[b] returned from the
    stack with dest None."""
    second = (O.FAST, B) if right == "fast" else (O.CONST, right[1])
    tail = [(O.RETURN, 1)] if dest is None else [(O.FAST_STORE, dest), (O.FAST, dest), (O.RETURN, 1)]
    return [(O.FAST, A), second, (O.ITEM, None)] + tail


class CompareHeadTest(unittest.TestCase):
    def check_compare(self, warm, pairs):
        """Each kind over the pairs, the site first elected by `warm`, with
        the second operand from a slot and as a constant."""
        for kind, fn in CMPS.items():
            c = code(compare_rows(kind, "fast"), SP)
            nc = code(compare_rows(kind, "fast"), SP, cache=False)
            for _ in range(3):
                run_code(c, a=warm[0], b=warm[1])
            for x, y in pairs:
                with self.subTest(kind=kind.name, x=x, y=y):
                    got = outcome(lambda: run_code(c, a=x, b=y))
                    same(self, got, outcome(lambda: run_code(nc, a=x, b=y)))
                    same(self, got, outcome(lambda: fn(x, y)))
                    # the constant form, its own site elected on the warm left
                    # operand (generic when the constant is of another type)
                    k = code(compare_rows(kind, ("const", y)), SP)
                    for _ in range(3):
                        outcome(lambda: run_code(k, a=warm[0]))
                    same(self, outcome(lambda: run_code(k, a=x)), got)

    def test_ints(self):
        pairs = [(x, y) for x in INTS for y in INTS[::3]]
        self.check_compare((1, 2), pairs)

    def test_floats(self):
        pairs = [(x, y) for x in FLOATS for y in FLOATS]
        self.check_compare((1.0, 2.0), pairs)

    def test_other_types_at_an_elected_site(self):
        # subclasses, mixed types and errors after an int or a float election
        pairs = [(True, 2), (1, False), (1, 2.5), (2.5, 1), ("a", "b"), ("a", 1), (1, None),
                 (2**70, 1.0), ((1,), (2,))]
        self.check_compare((1, 2), pairs)
        self.check_compare((1.0, 2.0), pairs)

    def test_loop_condition(self):
        # while i < n: i += 1, the condition a head, many turns after election
        rows = [(O.CONST, 0), (O.FAST_STORE, A), (O.PUSH_LOOP, None),
                (O.FAST, A), (O.FAST, B), (O.CHECK_COMPARE, (C.LT, 2, "end", 0)),
                (O.FAST, A), (O.CONST, 1), (O.OBJECT_INPLACE, (ADD << 8) | 2), (O.FAST_STORE, A),
                (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
                (O.FAST, A), (O.RETURN, 1)]
        for cache in (True, False):
            c = code(rows, SP, cache=cache)
            for n in (0, 1, 300, 5000, 2.5, -3):
                with self.subTest(cache=cache, n=n):
                    self.assertEqual(run_code(c, b=n), max(0, math.ceil(n)))


class PairHeadTest(unittest.TestCase, LeakCheck):
    SITES = (O.OBJECT_OPERAND, O.OBJECT_INPLACE)

    def check_pair(self, warm, pairs):
        for site in self.SITES:
            for op, fn in FNS.items():
                for dest in (A, B, Z, None):
                    c = code(pair_rows(site, op, "fast", dest), SP)
                    nc = code(pair_rows(site, op, "fast", dest), SP, cache=False)
                    for _ in range(3):
                        run_code(c, a=warm[0], b=warm[1], z=warm[0] + warm[1])
                    for x, y in pairs:
                        with self.subTest(site=site.name, op=op.name, dest=dest, x=x, y=y):
                            # the store's old value is a fresh object nothing else holds
                            got = outcome(lambda: run_code(c, a=x, b=y, z=fresh(x)))
                            same(self, got, outcome(lambda: run_code(nc, a=x, b=y, z=0)))
                            py = IFNS[op] if site == O.OBJECT_INPLACE else fn
                            same(self, got, outcome(lambda: py(x, y)))

    def test_ints(self):
        pairs = [(x, y) for x in INTS for y in INTS[1::4]] + [(2**31, 2**31), (-2**31, 2**32),
                                                               (3037000499, 3037000499)]
        self.check_pair((1000, 2000), pairs)

    def test_floats(self):
        self.check_pair((1.5, 2.5), [(x, y) for x in FLOATS for y in FLOATS[::2]])

    def test_other_types_at_an_elected_site(self):
        pairs = [(True, 2), (1, True), (1, 2.5), (2.5, 1), ("a", "b"), ((1,), (2,)), ("a", 1),
                 (None, 1)]
        self.check_pair((1000, 2000), pairs)
        self.check_pair((1.5, 2.5), pairs)

    def test_constant_operand(self):
        for site in self.SITES:
            for op in FNS:
                fn = (IFNS if site == O.OBJECT_INPLACE else FNS)[op]
                for k, dest in itertools.product((1, 0, 300, -7, 2**40, 2**63, 0.5, 0.0, -0.0, math.inf, "s"),
                                                 (A, None)):
                    with self.subTest(site=site.name, op=op.name, k=k, dest=dest):
                        c = code(pair_rows(site, op, ("const", k), dest), SP)
                        nc = code(pair_rows(site, op, ("const", k), dest), SP, cache=False)
                        for x in (1000, 1001, 2**62, -2**63, 1.25, 7, "t", 1000):
                            got = outcome(lambda: run_code(c, a=fresh(x)))
                            same(self, got, outcome(lambda: run_code(nc, a=x)))
                            same(self, got, outcome(lambda: fn(x, k)))

    def test_objects_held_elsewhere_are_not_written(self):
        # the store's old value, an operand or the constant held by the test:
        # none of them changes, whatever the head writes
        held = [10**6 + 1, 2.5, 10**9, 7.25]
        for site in self.SITES:
            for op in FNS:
                for dest in (A, B, Z):
                    c = code(pair_rows(site, op, "fast", dest), SP)
                    k = code(pair_rows(site, op, ("const", held[2]), dest), SP)
                    for _ in range(4):
                        run_code(c, a=held[0], b=held[0] + 5, z=held[0])
                        run_code(c, a=held[1], b=held[1] * 3, z=held[3])
                        run_code(k, a=held[0], b=0, z=held[2])
        self.assertEqual(held, [10**6 + 1, 2.5, 10**9, 7.25])

    def test_a_sole_value_is_rewritten_in_place(self):
        # z = a * b into the slot's sole value: the same object, new value
        rows = ([(O.CONST, id), (O.FAST, Z), (O.CALL, 1)] +
                pair_rows(O.OBJECT_OPERAND, MUL, "fast", Z)[:-2] +
                [(O.CONST, id), (O.FAST, Z), (O.CALL, 1), (O.FAST, Z), (O.BUILD_LIST, 3),
                 (O.RETURN, 1)])
        for a, b, z in [(1000, 1000, 10**6 + 1), (1.5, 2.0, 0.25)]:
            c = code(rows, SP)
            for _ in range(4):
                before, after, value = run_code(c, a=a, b=b, z=fresh(z))
                self.assertEqual(value, a * b)
                self.assertEqual(before, after)
        c = code(rows, SP)
        for _ in range(3):
            run_code(c, a=1000, b=1000, z=fresh(10**6 + 1))
        # a shared small int result replaces the old value
        self.assertIs(run_code(c, a=3, b=5, z=10**6 + 1)[2], 15)

    def test_cells_wide_slots_and_unbound(self):
        many = spec(local=tuple("s%d" % i for i in range(140)))
        wide = [(O.FAST, 130), (O.FAST, 131), (O.OBJECT_OPERAND, (ADD << 8) | 2),
                (O.FAST_STORE, 135), (O.FAST, 130), (O.FAST, 135), (O.CHECK_COMPARE, (C.LT, 2, "no", 0)),
                (O.FAST, 135), (O.RETURN, 1), (O.LABEL, "no"), (O.CONST, None), (O.RETURN, 1)]
        c = code(wide, many)
        for _ in range(4):
            ns = namespace(many)
            ns.store("s130", 1000)
            ns.store("s131", 2000)
            ns.store("s135", 10**6 + 3)
            self.assertEqual(drive(lib.Expression(c, ns)()), 3000)
        rows = pair_rows(O.OBJECT_OPERAND, ADD, "fast", Z)
        c = code(rows, SP)
        for _ in range(3):
            run_code(c, a=1000, b=2000, z=10**6 + 1)
        # cells in each place of the run
        for name in ("a", "b", "z"):
            with self.subTest(cell=name):
                vals = {"a": 1000, "b": 2000, "z": 10**6 + 1}
                cell = lib.Ref(name, vals.pop(name) + 0)
                self.assertEqual(run_code(c, lambda ns: ns.bind(name, cell), **vals), 3000)
                if name == "z":
                    self.assertEqual(cell.deref(), 3000)
        # an unbound operand raises as the plain handlers do
        nc = code(rows, SP, cache=False)
        for missing in ("a", "b"):
            with self.subTest(unbound=missing):
                vals = {"a": 1000, "b": 2000}
                del vals[missing]
                got = outcome(lambda: run_code(c, **vals))
                self.assertEqual(got[0], "raise")
                self.assertEqual(got, outcome(lambda: run_code(nc, **vals)))

    def test_jump_into_the_middle_of_a_run(self):
        # the left operand pushed elsewhere, then a jump to the second FAST
        rows = [(O.FAST, Z), (O.JUMP_FALSE, "head"), (O.CONST, 10**6), (O.JUMP, "mid"),
                (O.LABEL, "head"), (O.FAST, A), (O.LABEL, "mid"), (O.FAST, B),
                (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, A), (O.FAST, A), (O.RETURN, 1)]
        for cache in (True, False):
            c = code(rows, SP, cache=cache)
            for _ in range(3):
                with self.subTest(cache=cache):
                    self.assertEqual(run_code(c, a=1000 + 1, b=5, z=0), 1006)
                    self.assertEqual(run_code(c, a=1000 + 1, b=5, z=1), 10**6 + 5)

    def test_site_goes_generic_and_elects_again(self):
        # misses make the site generic (the head then runs nothing of its
        # own); ticks of the generic body empty it and it elects again
        c = code(pair_rows(O.OBJECT_OPERAND, ADD, "fast", Z), SP)
        feed = [(1000, 1), (1.5, 1.0)] * 20 + [(1000, 1)] * 600 + [(2.5, 0.5)] * 600
        for x, y in feed:
            self.assertEqual(run_code(c, a=x, b=y, z=fresh(x)), x + y)

    def test_packed_into_an_arena(self):
        c = code(pair_rows(O.OBJECT_INPLACE, SUB, "fast", Z), SP)
        for _ in range(3):
            run_code(c, a=5000, b=1, z=10**6 + 1)
        c.pack_into(lib.Arena(1 << 16))
        for _ in range(3):
            self.assertEqual(run_code(c, a=5000, b=1, z=10**6 + 1), 4999)
            self.assertEqual(run_code(c, a=2.5, b=1.0, z=fresh(0.5)), 1.5)

    def test_in_place_loop_allocates_nothing(self):
        # acc = acc + 3 (acc wide and only the slot's), i = i + 1, i < n
        rows = [(O.CONST, 0), (O.FAST_STORE, B), (O.PUSH_LOOP, None),
                (O.FAST, B), (O.FAST, Z), (O.CHECK_COMPARE, (C.LT, 2, "end", 0)),
                (O.FAST, A), (O.CONST, 3), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, A),
                (O.FAST, B), (O.CONST, 1), (O.OBJECT_INPLACE, (ADD << 8) | 2), (O.FAST_STORE, B),
                (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
                (O.FAST, A), (O.RETURN, 1)]
        c = code(rows, SP)
        ns = namespace(SP)
        expr = lib.Expression(c, ns)
        for start in (2**40 + 1, 0.25 + 0):
            ns.store("a", fresh(start))
            ns.store("z", 1000)
            drive(expr())
            before = sys.getallocatedblocks()
            ns.store("z", 20000)
            got = drive(expr())
            grew = sys.getallocatedblocks() - before
            self.assertEqual(got, start + 3 * 21000)
            del got
            self.assertLess(grew, 10)

    def test_no_leak(self):
        c = code(pair_rows(O.OBJECT_OPERAND, MUL, "fast", Z), SP)
        k = code(compare_rows(C.LT, "fast"), SP)
        self.assertNoLeak(lambda: (run_code(c, a=1000, b=1000, z=5), run_code(c, a=1.5, b=2.0, z=2.0),
                                   run_code(c, a=2**40, b=2**40, z=7), run_code(k, a=1, b=2),
                                   run_code(k, a=2**70, b=2)), repeat=2000)


class StackLeftHeadTest(unittest.TestCase, LeakCheck):
    """The two-instruction heads: the left operand on the stack, pushed from
    a slot or a temporary the run before made."""

    VALUES = [0, 1, -6, 255, 1000, 2**30, 2**62, -2**63, 2**63, 10**20, 1.5, -0.0, math.nan, math.inf,
              True, "s", None]

    def test_compare(self):
        for left, right, kind in itertools.product(("slot", "temp"), ("fast", "const"), CMPS):
            fn = CMPS[kind]
            for warm in ((1000, 2000), (1.5, 2.5)):
                rows = top_compare_rows(left, kind, right if right == "fast" else ("const", warm[1]))
                c = code(rows, SP)
                for _ in range(3):
                    run_code(c, a=warm[0], b=warm[1])
                ys = self.VALUES[::3] if right == "fast" else self.VALUES[::5]
                for x, y in itertools.product(self.VALUES, ys):
                    with self.subTest(left=left, right=right, kind=kind.name, warm=warm, x=x, y=y):
                        if right == "const":
                            rows = top_compare_rows(left, kind, ("const", y))
                            c = code(rows, SP, protect=False)
                            for _ in range(3):
                                outcome(lambda: run_code(c, a=warm[0], b=warm[1]))
                        nc = code(rows, SP, cache=False, protect=False)
                        got = outcome(lambda: run_code(c, a=x, b=y))
                        same(self, got, outcome(lambda: run_code(nc, a=x, b=y)))
                        same(self, got, outcome(lambda: fn(x * 1 if left == "temp" else x, y)))

    def test_pair(self):
        held = [10**6 + 7, 3.25]
        for left, site, op, dest in itertools.product(("slot", "temp"), PairHeadTest.SITES, FNS,
                                                      (Z, None)):
            py = (IFNS if site == O.OBJECT_INPLACE else FNS)[op]
            for warm in ((1000, 2000), (1.5, 2.5)):
                c = code(top_pair_rows(left, site, op, "fast", dest), SP)
                nc = code(top_pair_rows(left, site, op, "fast", dest), SP, cache=False)
                for _ in range(3):
                    run_code(c, a=warm[0], b=warm[1], z=fresh(warm[0]))
                for x, y in itertools.product(self.VALUES, self.VALUES[::4]):
                    with self.subTest(left=left, site=site.name, op=op.name, dest=dest, warm=warm,
                                      x=x, y=y):
                        got = outcome(lambda: run_code(c, a=fresh(x), b=y, z=fresh(x)))
                        same(self, got, outcome(lambda: run_code(nc, a=x, b=y, z=0)))
                        same(self, got, outcome(lambda: py(x * 1 if left == "temp" else x, y)))
                run_code(c, a=held[0], b=held[0], z=held[1])
                run_code(c, a=held[1], b=held[1], z=held[0])
        self.assertEqual(held, [10**6 + 7, 3.25])

    def test_constant_right(self):
        for left, op, k in itertools.product(("slot", "temp"), FNS, (3, 10**9, 2**62, 0.5, math.inf)):
            with self.subTest(left=left, op=op.name, k=k):
                c = code(top_pair_rows(left, O.OBJECT_OPERAND, op, ("const", k), None), SP)
                for x in (1000, 1000, 2**61, -5, 2.5, 2.5, 10**6, None):
                    same(self, outcome(lambda: run_code(c, a=fresh(x))),
                         outcome(lambda: FNS[op](x * 1 if left == "temp" else x, k)))

    def test_temporaries_are_released(self):
        # a compare or an arithmetic result replacing the last reference of
        # the left operand releases it
        class Big(int):
            pass

        rows = top_compare_rows("temp", C.LT, "fast")
        c = code(rows, SP)
        for _ in range(3):
            run_code(c, a=1000, b=2000)
        self.assertNoLeak(lambda: (run_code(c, a=10**6, b=10**7), run_code(c, a=2.5, b=1.0),
                                   run_code(c, a=Big(5), b=1)), repeat=2000)
        p = code(top_pair_rows("temp", O.OBJECT_OPERAND, ADD, "fast", None), SP)
        q = code(top_pair_rows("slot", O.OBJECT_OPERAND, MUL, "fast", Z), SP)
        for _ in range(3):
            run_code(p, a=1000, b=2000)
            run_code(q, a=1000, b=2000, z=5)
        self.assertNoLeak(lambda: (run_code(p, a=10**6, b=10**7), run_code(p, a=2**40, b=-3),
                                   run_code(p, a=-300, b=200), run_code(q, a=10**6, b=3, z=7),
                                   run_code(q, a=2**50, b=2**50, z=7)), repeat=2000)


class CheckCompareFastTest(unittest.TestCase):
    """CHECK_COMPARE_FAST decides orderings of compact ints and of floats in
    raw slots or constants inline; cells, slots past 128 and everything else
    take its general path."""

    def test_sources(self):
        many = spec(local=tuple("s%d" % i for i in range(140)))
        pairs = [(1, 2), (2, 1), (2**40, 2**40), (-2**62, 3), (2**64, 1), (1.5, 2.5), (math.nan, 1.0),
                 (-0.0, 0.0), (math.inf, 1e308), (1, 1.5), ("a", "b"), (True, 2)]
        for kind, fn in CMPS.items():
            for (x, y), (i, j), cell in itertools.product(pairs, ((0, 1), (130, 131), (0, 131)),
                                                          (None, "left", "right")):
                rows = [(O.CHECK_COMPARE_FAST, (kind, i, j, "no")), (O.CONST, True), (O.RETURN, 1),
                        (O.LABEL, "no"), (O.CONST, False), (O.RETURN, 1)]
                with self.subTest(kind=kind.name, x=x, y=y, slots=(i, j), cell=cell):
                    ns = namespace(many)
                    for name, v, side in (("s%d" % i, x, "left"), ("s%d" % j, y, "right")):
                        if cell == side:
                            ns.bind(name, lib.Ref(name, v))
                        else:
                            ns.store(name, v)
                    c = code(rows, many, protect=False)
                    same(self, outcome(lambda: drive(lib.Expression(c, ns)())), outcome(lambda: fn(x, y)))
            for x, y in pairs:
                # the constant on either side
                for src, f1, f2 in ((0x10, x, 1), (0x20, 0, y)):
                    rows = [(O.CHECK_COMPARE_FAST, (kind | src, f1, f2, "no")), (O.CONST, True),
                            (O.RETURN, 1), (O.LABEL, "no"), (O.CONST, False), (O.RETURN, 1)]
                    with self.subTest(kind=kind.name, x=x, y=y, src=src):
                        got = outcome(lambda: run_code(code(rows, SP, protect=False), a=x, b=y))
                        same(self, got, outcome(lambda: fn(x, y)))


class ItemHeadTest(unittest.TestCase, LeakCheck):
    class Sub(list):
        def __getitem__(self, i):
            return ("sub", i)

    def test_items(self):
        xs = [10**6 + i for i in range(10)]
        containers = [xs, [], (1, 2, 3), {0: "d", -1: "e", 3: "f"}, "abc", self.Sub([1, 2]),
                      range(5)]
        keys = [0, 3, 9, 10, -1, -10, -11, 2**40, -2**63, True, 2.0, "k", None, slice(1, 3)]
        for right, dest in itertools.product(("fast", "const"), (Z, A, B, None)):
            warm_rows = item_rows(right if right == "fast" else ("const", 1), dest)
            c = code(warm_rows, SP)
            for _ in range(3):
                run_code(c, a=xs, b=1)
            for cont, key in itertools.product(containers, keys):
                rows = item_rows(right if right == "fast" else ("const", key), dest)
                if right == "const":
                    c = code(rows, SP)
                    for _ in range(3):
                        outcome(lambda: run_code(c, a=xs, b=0))
                nc = code(rows, SP, cache=False)
                with self.subTest(right=right, dest=dest, cont=type(cont).__name__, key=key):
                    got = outcome(lambda: run_code(c, a=cont, b=key, z=0))
                    same(self, got, outcome(lambda: run_code(nc, a=cont, b=key, z=0)))
                    same(self, got, outcome(lambda: cont[key]))
                    if got[0] == "value" and type(cont) is list and type(key) is int:
                        self.assertIs(got[1], cont[key])
        self.assertEqual(xs, [10**6 + i for i in range(10)])

    def test_store_releases_the_old_value(self):
        # the store's old value is the last reference of a tracked object,
        # or the list itself (a = a[i])
        class Tracked:
            pass

        c = code(item_rows("fast", Z), SP)
        for _ in range(4):
            t = Tracked()
            ref = weakref.ref(t)
            ns = namespace(SP)
            ns.store("a", [1, 2, 3])
            ns.store("b", 2)
            ns.store("z", t)
            del t
            self.assertEqual(drive(lib.Expression(c, ns)()), 3)
            self.assertIsNone(ref())
        # a = a[0]: the list's last reference is the slot's, so the list goes
        # (and the other item with it) once the slot holds the item
        c = code(item_rows("fast", A), SP)
        for _ in range(4):
            keep, other = Tracked(), Tracked()
            ref = weakref.ref(other)
            ns = namespace(SP)
            ns.store("a", [keep, other])
            ns.store("b", 0)
            del other
            self.assertIs(drive(lib.Expression(c, ns)()), keep)
            self.assertIsNone(ref())

    def test_stores(self):
        # a[b] = z (or constants), a returned
        Sub = self.Sub
        for kk, vk in itertools.product(("fast", "const"), ("fast", "const")):
            def rows(key, value):
                return [(O.FAST, A), (O.FAST, B) if kk == "fast" else (O.CONST, key),
                        (O.FAST, Z) if vk == "fast" else (O.CONST, value), (O.ITEM_STORE, None),
                        (O.FAST, A), (O.RETURN, 1)]
            warm = code(rows(1, "v"), SP)
            for _ in range(3):
                run_code(warm, a=[0, 1, 2], b=1, z="v")
            for make, key in itertools.product(
                    (lambda: [0, 1, 2], lambda: [], lambda: (0, 1), lambda: {}, lambda: Sub([0, 1])),
                    (0, 2, 3, -1, -3, -4, True, 2**40, "k", slice(0, 1))):
                with self.subTest(kk=kk, vk=vk, cont=type(make()).__name__, key=key):
                    c = warm if kk == "fast" and vk == "fast" else code(rows(key, "v"), SP,
                                                                        protect=False)
                    for _ in range(2):
                        got = outcome(lambda: run_code(c, a=make(), b=key, z="v"))
                    ref = make()
                    want = outcome(lambda: (operator.setitem(ref, key, "v"), ref)[1])
                    nc = code(rows(key, "v"), SP, cache=False)
                    same(self, got, want)
                    same(self, got, outcome(lambda: run_code(nc, a=make(), b=key, z="v")))
        # a list stored into itself, and an old element's last reference
        c = code([(O.FAST, A), (O.FAST, B), (O.FAST, Z), (O.ITEM_STORE, None), (O.FAST, A),
                  (O.RETURN, 1)], SP)
        for _ in range(3):
            xs = [1, 2]
            got = run_code(c, a=xs, b=0, z=xs)
            self.assertIs(got[0], got)

            class Tracked:
                pass
            t = Tracked()
            ref = weakref.ref(t)
            ys = [t, 5]
            del t
            run_code(c, a=ys, b=0, z=7)
            self.assertIsNone(ref())
            self.assertEqual(ys, [7, 5])

    def test_nested_reads(self):
        # a[b][z]: the inner list on the stack, read by the two-instruction head
        rows = [(O.FAST, A), (O.FAST, B), (O.ITEM, None), (O.FAST, Z), (O.ITEM, None), (O.RETURN, 1)]
        crows = [(O.FAST, A), (O.FAST, B), (O.ITEM, None), (O.CONST, -1), (O.ITEM, None), (O.RETURN, 1)]
        m = [[10**6 + 10 * i + j for j in range(3)] for i in range(3)]
        c, k = code(rows, SP), code(crows, SP)
        nc = code(rows, SP, cache=False)
        for _ in range(3):
            run_code(c, a=m, b=1, z=2)
            run_code(k, a=m, b=1)
        for b, z in itertools.product((0, 2, -1, 3, "x"), (0, 2, -3, 5, 1.0)):
            with self.subTest(b=b, z=z):
                got = outcome(lambda: run_code(c, a=m, b=b, z=z))
                same(self, got, outcome(lambda: m[b][z]))
                same(self, got, outcome(lambda: run_code(nc, a=m, b=b, z=z)))
                same(self, outcome(lambda: run_code(k, a=m, b=b)), outcome(lambda: m[b][-1]))
        # a temporary inner list is released once its item replaces it
        t = code([(O.FAST, A), (O.CONST, 1), (O.OBJECT_OPERAND, (MUL << 8) | 2), (O.FAST, B),
                  (O.ITEM, None), (O.RETURN, 1)], SP)
        for _ in range(3):
            run_code(t, a=[1, 2], b=0)
        self.assertNoLeak(lambda: run_code(t, a=[10**6, 2], b=0), repeat=2000)
        for b in (0, 3, -1):
            same(self, outcome(lambda: run_code(t, a=[10**6, 2, 3], b=b)), outcome(lambda: [10**6, 2, 3][b]))

    def test_no_leak(self):
        xs = [10**6 + i for i in range(10)]
        c = code(item_rows("fast", Z), SP)
        p = code(item_rows("fast", None), SP)
        self.assertNoLeak(lambda: (run_code(c, a=xs, b=3, z=5), run_code(p, a=xs, b=-1),
                                   run_code(c, a={1: 2}, b=1), run_code(p, a=xs, b=1)),
                          repeat=2000)


if __name__ == "__main__":
    unittest.main()
