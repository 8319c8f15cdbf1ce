"""The ITEM cache's in-place bodies and its load bodies against the host.

One in-place site (`c[k] op= r`) is assembled per operator, with and without
cache slots, and run over a sequence of containers, keys and operands whose
types change from run to run, so the same site elects a body, hits, misses,
declines and turns megamorphic. Every outcome (the container afterwards, with
types, or the exception type and message) must be what the host's own
`operator.i*` functions give, and no shared object may change.
"""

import copy
import math
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, namespace, spec

S = spec(local=("c", "k", "r"))

OPERATORS = [
    ("ADD", operator.iadd), ("SUBTRACT", operator.isub), ("MULTIPLY", operator.imul),
    ("MODULO", operator.imod), ("BIT_AND", operator.iand), ("BIT_OR", operator.ior),
    ("BIT_XOR", operator.ixor), ("BIT_LEFT", operator.ilshift),
    ("BIT_RIGHT", operator.irshift), ("TRUE_DIVIDE", operator.itruediv),
    ("FLOOR_DIVIDE", operator.ifloordiv), ("MATRIX_MULTIPLY", operator.imatmul),
    ("POWER", operator.ipow),
]


class MyInt(int):
    pass


class MyDict(dict):
    pass


INTS = [0, 1, -1, 5, 6, 255, 256, 257, -5, -6, 1000, 2**30 - 1, 2**30, -2**30, 2**53,
        2**62 - 1, 2**62, -2**62, 2**63 - 1, -(2**63 - 1), 2**63, -2**63, 2**64 + 3]
FLOATS = [0.0, -0.0, 1.0, -1.0, 2.5, 0.1, 1e308, math.inf, -math.inf, math.nan]
OTHERS = [True, MyInt(7), "", "ab", "\u20ac"]
SMALL = [-1, 0, 1, 2, 3, 30, 62, 63, 64]


def rights(name, group):
    if name == "POWER":
        return SMALL + [0.5, -2.0]
    if name in ("BIT_LEFT", "BIT_RIGHT"):
        return SMALL + [2**63, True]
    return group


def elements(name):
    if name == "POWER":
        return [0, 1, -1, 2, -2, 3, 7, 2**31, 2.0, -0.0, 0.5, math.nan, True]
    return INTS + FLOATS + OTHERS


def cases(name):
    """(element, right) pairs grouped by type, then mixed, then ints again."""
    elems = elements(name)
    out = []
    for group in ([x for x in elems if type(x) is int], [x for x in elems if type(x) is float]):
        out += [(a, b) for a in group for b in rights(name, group)]
    mixed = [x for x in elems if type(x) not in (int, float)] + [3, 0.5, "z"]
    out += [(a, b) for a in mixed for b in mixed]
    out += [(a, b) for a in (300, 2**40) for b in (3, -3)]
    return out


def sane(a, b):
    """False for a pair the host would answer by building a huge sequence."""
    for x, y in ((a, b), (b, a)):
        if isinstance(x, str) and type(y) in (int, bool) and abs(y) > 64:
            return False
    return True


def fresh(x):
    """An int or str the program does not share with the test's tables, held
    by nothing but the container it is put in."""
    if type(x) is int:
        return int(str(x))
    if type(x) is str:
        return "".join(list(x))
    return x


def snapshot(c):
    """The container's items with their types and reprs (nan compares by repr)."""
    items = c.items() if isinstance(c, dict) else enumerate(c)
    return [(k, type(v), repr(v)) for k, v in items]


def host_outcome(fn, c, k, r):
    try:
        c[k] = fn(c[k], r)
    except Exception as exc:
        return ("raise", type(exc), str(exc))
    return ("value", snapshot(c))


def site_outcome(run, c, k, r):
    try:
        run(c, k, r)
    except Exception as exc:
        return ("raise", type(exc), str(exc))
    return ("value", snapshot(c))


def inplace_site(name, *, cache, form="stack"):
    """A runner (container, key, right) of one in-place item site."""
    o = lib.Operand[name]
    if form == "stack":
        rows = [(O.VAR, "c"), (O.VAR, "k"), (O.VAR, "r"), (O.ITEM_INPLACE, (o << 8) | 1)]
    else:  # container and key in fast slots, the right operand on the stack
        rows = [(O.VAR, "r"), (O.FAST_ITEM_FAST_INPLACE, ((o << 8) | 1, 0, 1))]
    ns = namespace(S)
    expr = expression(rows + [(O.RETURN_CONST, None)], S, ns, cache=cache)

    def run(c, k, r):
        ns.store("c", c)
        ns.store("k", k)
        ns.store("r", r)
        try:
            return drive(expr())
        finally:
            for n in ("c", "k", "r"):
                ns.store(n, None)
    return run


class InplaceAgainstHost(unittest.TestCase):
    def test_every_operator(self):
        keep = [x for name, _ in OPERATORS for x in elements(name)]
        before = [repr(x) for x in keep]
        for name, fn in OPERATORS:
            for cache in (True, False):
                for form in ("stack", "fast"):
                    run = inplace_site(name, cache=cache, form=form)
                    for a, b in cases(name):
                        if not sane(a, b):
                            continue
                        for make, key in ((lambda v: [9, v], 1), (lambda v: [v, 9], -2),
                                          (lambda v: {"k": v}, "k")):
                            with self.subTest(op=name, cache=cache, form=form, a=a, b=b,
                                              key=key):
                                want = host_outcome(fn, make(fresh(a)), key, b)
                                got = site_outcome(run, make(fresh(a)), key, b)
                                self.assertEqual(got, want)
        # Nothing the tables share (small ints, constants) was written.
        self.assertEqual([repr(x) for x in keep], before)
        self.assertEqual([sys.intern(str(i)) for i in range(-5, 257)],
                         [str(i) for i in range(-5, 257)])

    def test_keys_and_containers_the_bodies_do_not_serve(self):
        cases = [
            ("index past the end", [1, 2], 2, 1),
            ("negative index past the start", [1, 2], -3, 1),
            ("key of 2**63", [1, 2], 2**63, 1),
            ("bool key", [1, 2], True, 1),
            ("absent dict key", {"a": 1}, "b", 1),
            ("tuple key absent", {}, (1, 2), 1),
            ("tuple container", (1, 2), 0, 1),
            ("dict subclass", MyDict(k=1), "k", 1),
            ("zero divisor", [5], 0, 0),
            ("int subclass element", [MyInt(5)], 0, 1),
            ("str key on a list", [1], "a", 1),
        ]
        for cache in (True, False):
            run = inplace_site("FLOOR_DIVIDE", cache=cache)
            for label, c, k, r in cases:
                with self.subTest(label, cache=cache):
                    want = host_outcome(operator.ifloordiv, copy.copy(c), k, r)
                    self.assertEqual(site_outcome(run, c, k, r), want)

    def test_absent_key_message(self):
        run = inplace_site("ADD", cache=True)
        run({"k": 1}, "k", 1)  # elects the int body
        with self.assertRaises(KeyError) as cm:
            run({}, (1, 2), 1)
        self.assertEqual(cm.exception.args, ((1, 2),))


class ConstantRight(unittest.TestCase):
    def test_fast_slots_and_a_constant(self):
        # The site elects on its first run, then sees other shapes.
        seq = [([1, 2], 0), ({"k": 2**62}, "k"), ([1.5], 0), (["a"], -1), ([2**63], 0),
               ([1], 1), ({}, "k"), ((1,), 0), (MyDict(k=1), "k"), ([True], 0), ([300], 0)]
        for right in (1, 2**62, 1.0, "x"):
            for cache in (True, False):
                ns = namespace(S)
                rows = [(O.FAST_ITEM_FAST_INPLACE_CONST, (lib.Operand.ADD, 0, 1, right)),
                        (O.RETURN_CONST, None)]
                expr = expression(rows, S, ns, cache=cache)
                for c, k in seq:
                    with self.subTest(right=right, cache=cache, c=c, k=k):
                        want = host_outcome(operator.iadd, copy.copy(c), k, right)
                        c = copy.copy(c)

                        def run(c, k, r):
                            ns.store("c", c)
                            ns.store("k", k)
                            drive(expr())
                        self.assertEqual(site_outcome(run, c, k, right), want)


class Key:
    """A key equal by hash to another whose comparison raises."""

    calls = 0

    def __hash__(self):
        return 7

    def __eq__(self, other):
        Key.calls += 1
        raise ValueError("no comparing")


class LookupErrors(unittest.TestCase):
    def test_a_raising_eq_propagates_once(self):
        for cache in (True, False):
            run = inplace_site("ADD", cache=cache)
            for step in range(3):
                with self.subTest(cache=cache, step=step):
                    d = {Key(): 1}
                    Key.calls = 0
                    with self.assertRaisesRegex(ValueError, "no comparing"):
                        run(d, Key(), 1)
                    self.assertEqual(Key.calls, 1)
                    self.assertEqual(list(d.values()), [1])
                # An ordinary update in between keeps the site elected.
                d = {"k": 1}
                run(d, "k", 1)
                self.assertEqual(d, {"k": 2})


class InplaceRewrite(unittest.TestCase):
    def test_sole_int_is_rewritten_and_shared_one_is_not(self):
        run = inplace_site("ADD", cache=True)
        for make, key in ((lambda v: {"k": v}, "k"), (lambda v: [v], 0)):
            with self.subTest(type(make(0)).__name__):
                c = make(int("1000"))
                run(c, key, 1)  # elects
                ident = id(c[key])
                run(c, key, 1)
                self.assertEqual(c[key], 1002)
                self.assertEqual(id(c[key]), ident)
                held = c[key]
                run(c, key, 1)
                self.assertEqual((held, c[key]), (1002, 1003))
                self.assertIsNot(held, c[key])

    def test_small_results_are_the_shared_ints(self):
        run = inplace_site("SUBTRACT", cache=True)
        c = [6]
        run(c, 0, 1)
        run(c, 0, 1)
        self.assertIs(c[0], 4)
        c = [int("300")]
        run(c, 0, 100)
        self.assertIs(c[0], 200)

    def test_floats_and_true_division(self):
        run = inplace_site("TRUE_DIVIDE", cache=True)
        c = [7]
        run(c, 0, 2)
        self.assertEqual((type(c[0]), c[0]), (float, 3.5))
        run = inplace_site("ADD", cache=True)
        c = [float("1.5")]
        ident = id(c[0])
        run(c, 0, 1.0)
        run(c, 0, 1.0)
        self.assertEqual((c[0], id(c[0])), (3.5, ident))
        one = 1.0
        run([one], 0, 1.0)
        self.assertEqual(one, 1.0)

    def test_strs(self):
        run = inplace_site("ADD", cache=True)
        s = "".join(["ab", "c"])
        c = [s]
        run(c, 0, "")
        self.assertIs(c[0], s)
        run(c, 0, "d")
        self.assertEqual((c[0], s), ("abcd", "abc"))


class Transitions(unittest.TestCase):
    def test_elected_megamorphic_emptied_and_elected_again(self):
        run = inplace_site("ADD", cache=True)

        def rewrites():
            d = {"k": int("1000")}
            ident = id(d["k"])
            run(d, "k", 1)
            return id(d["k"]) == ident and d["k"] == 1001

        self.assertTrue(rewrites())  # the first run elects the int body
        for _ in range(7):  # seven misses: still elected
            run({"k": 1.5}, "k", 1.0)
        self.assertTrue(rewrites())
        run({"k": 1.5}, "k", 1.0)  # the eighth: megamorphic, the protocol from now on
        self.assertFalse(rewrites())
        for _ in range(254):  # 256 protocol runs since the switch empty the slot
            run({"k": 1}, "k", 1)
        self.assertEqual(run({"k": 1}, "k", 1), None)
        self.assertTrue(rewrites())  # classified anew

    def test_without_cache_slots_every_run_classifies(self):
        # No slot: nothing is stored, and the body chosen for each run serves it.
        run = inplace_site("ADD", cache=False)
        for _ in range(10):
            run({"k": 1.5}, "k", 1.0)
        d = {"k": int("1000")}
        ident = id(d["k"])
        run(d, "k", 1)
        self.assertEqual((d["k"], id(d["k"])), (1001, ident))


class LoadBodies(unittest.TestCase):
    def test_missing_key_args(self):
        for cache in (True, False):
            for key in ("k", (1, 2), ()):
                with self.subTest(cache=cache, key=key):
                    rows = [(O.VAR, "c"), (O.VAR, "k"), (O.ITEM, None), (O.RETURN, 1)]
                    ns = namespace(S)
                    expr = expression(rows, S, ns, cache=cache)
                    ns.store("c", {"a": 1})
                    ns.store("k", "a")
                    self.assertEqual(drive(expr()), 1)
                    ns.store("k", key)
                    with self.assertRaises(KeyError) as cm:
                        drive(expr())
                    self.assertEqual(cm.exception.args, (key,))


    def test_elected_sites_against_the_host(self):
        # The first run elects; the later ones run the elected shapes (or
        # miss), and must answer as the host does, a raising __eq__ once.
        rows = [(O.VAR, "c"), (O.VAR, "k"), (O.ITEM, None), (O.RETURN, 1)]
        for cache in (True, False):
            for first, runs in [
                (([1, 2, 3], 0), [([1, 2, 3], -1), ([1, 2, 3], 3), ([1, 2, 3], -4), ([1], True),
                                  ([1], 2**63), ((5, 6), 1), ({"a": 1}, "a"), ([1], "a")]),
                (({"a": 1}, "a"), [({Key(): 1}, Key()), ({}, "b"), ([7], 0), (MyDict(a=2), "a")]),
            ]:
                ns = namespace(S)
                expr = expression(rows, S, ns, cache=cache)
                for c, k in [first] + runs:
                    with self.subTest(cache=cache, c=c, k=k):
                        Key.calls = 0
                        want = outcome(lambda: c[k])
                        calls = Key.calls
                        Key.calls = 0
                        ns.store("c", c)
                        ns.store("k", k)
                        self.assertEqual(outcome(lambda: drive(expr())), want)
                        self.assertEqual(Key.calls, calls)


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:
        return ("raise", type(exc), exc.args)


class Allocations(unittest.TestCase):
    def test_flat_over_repeated_updates(self):
        for name, c, k, r in [("ADD", {"k": int("1000")}, "k", 1), ("ADD", [int("1000")], 0, 1),
                              ("MULTIPLY", [float("1.5")], 0, 1.0), ("ADD", {"k": "a"}, "k", "b"),
                              ("ADD", {}, "absent", 1)]:
            with self.subTest(name=name, c=type(c).__name__):
                run = inplace_site(name, cache=True)

                def step():
                    try:
                        run(c, k, r)
                    except KeyError:
                        pass
                    if isinstance(c.get(k) if isinstance(c, dict) else c[k], str):
                        c[k] = "a"
                for _ in range(100):
                    step()
                start = sys.getallocatedblocks()
                for _ in range(2000):
                    step()
                self.assertLessEqual(sys.getallocatedblocks() - start, 2)


if __name__ == "__main__":
    unittest.main()
