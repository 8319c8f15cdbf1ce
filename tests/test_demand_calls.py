"""Calls of `demand` objects from compiled code, and making them there.

A call of a demand over a compiled function enters the function the way a
call of the function itself does, its frame denying suspension. Every case
runs once through each call form and once through a star call placed at the
same pc (a path of its own, through the call dispatch): both must give the
same value, error, message, records and synthetic traceback frames, and the
host's call of the demand, which runs it in a drive of its own, the same
value or error and message. Plain values are also checked against a call of
the function unwrapped and against CPython running the same program.
"""

import asyncio
import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, drive, namespace, spec
from tests.support import LeakCheck, cycle_is_collected, native_tb
from tests.test_call_class import STORE_V, build, method, padded, records

sys.path.insert(0, __file__.rsplit("/tests/", 1)[0] + "/bench")
import pycomp  # noqa: E402

SUSPEND_MESSAGE = "async suspension is not allowed in demand_sync"


def compiled(rows, params=("a",), kwd=(), defaults=None, local=(), name="f"):
    """A compiled function of the positional formals params and the keyword
    formals kwd (with their defaults) running rows."""
    names = tuple(params) + tuple(kwd) + tuple(local)
    c = code(rows, spec(local=names), name=name, filename="callee.q")
    formals = lib.FormalsSpec(tuple(params), None, tuple(kwd) or None)
    return lib.FunctionSpec(name, formals, c)(defaults, namespace())


def site_rows(form, nargs, names=()):
    """Rows calling slot 0's value with the values of slots 1..nargs (the
    last len(names) of them by keyword)."""
    args = [(O.FAST, 1 + i) for i in range(nargs)]
    npos = nargs - len(names)
    names = tuple(names)
    table = {
        "CALL": [(O.FAST, 0), *args, (O.CALL, nargs)],
        "CALL_FAST": [*args, (O.CALL_FAST, (0, nargs))],
        "CALL_VAR": [*args, (O.CALL_VAR, ("g", nargs))],
        "TAIL_CALL": [(O.FAST, 0), *args, (O.TAIL_CALL, nargs)],
        "TAIL_CALL_FAST": [*args, (O.TAIL_CALL_FAST, (0, nargs))],
        "TAIL_CALL_VAR": [*args, (O.TAIL_CALL_VAR, ("g", nargs))],
        "CALL_NAMES": [(O.FAST, 0), *args, (O.CONST, names), (O.CALL_NAMES, npos)],
        "CALL_FAST_NAMES": [*args, (O.CALL_FAST_NAMES, (0, names, npos))],
        "CALL_VAR_NAMES": [*args, (O.CALL_VAR_NAMES, ("g", names, npos))],
    }
    if form in table:
        return table[form]
    if form in ("STAR", "TAIL_STAR"):
        op = O.CALL_STAR if form == "STAR" else O.TAIL_CALL_STAR
        rows = [(O.FAST, 0), *args[:npos], (O.BUILD_LIST, npos)]
        if not names:
            return rows + [(op, 1)]
        return rows + [*args[npos:], (O.BUILD_KWDS_NAMES, names), (op, 3)]
    raise ValueError(form)


def caller(form, nargs, names=(), cache=True):
    """caller(g, a0, ...): the call of g in the given form, its value returned."""
    params = ("g",) + tuple("a%d" % i for i in range(nargs))
    rows = [(O.POSITION, (10, 2))] + padded(site_rows(form, nargs, names)) + [(O.RETURN, 1)]
    c = code(rows, spec(local=params), name="caller", filename="main.q", cache=cache)
    return lib.FunctionSpec("caller", lib.FormalsSpec(params), c)(None, namespace())


def outcome(thunk):
    try:
        value = thunk()
        if type(value).__module__ != "builtins":
            # A fresh object each run (a generator, say): its kind is compared.
            value = type(value).__name__
        return ("value", value)
    except Exception as exc:  # the outcome itself is compared
        frames = [(f.f_code.co_filename, f.f_code.co_name, f.f_lineno) for f, _ in native_tb(exc)]
        return ("raise", type(exc).__name__, str(exc), records(exc), frames)


def call(g, args, form, names=(), cache=True):
    f = caller(form, len(args), names, cache)
    return outcome(lambda: drive(f(g, *args)))


POSITIONAL = ("CALL", "CALL_FAST", "CALL_VAR", "TAIL_CALL", "TAIL_CALL_FAST", "TAIL_CALL_VAR")
KEYWORD = ("CALL_NAMES", "CALL_FAST_NAMES", "CALL_VAR_NAMES")

PAIR = [(O.FAST, 0), (O.FAST, 1), (O.BUILD_LIST, 2), (O.RETURN, 1)]


class DemandCase(unittest.TestCase):
    def assertSameAsStar(self, g, args, names=(), forms=None):
        """Every form, with cache slots on and off, twice each (the first
        call fills what the next reuses), gives what the star call of the
        same kind (tail or not) gives; returns the outcome of the plain one."""
        want = call(g, args, "STAR", names)
        want_tail = call(g, args, "TAIL_STAR", names)
        # The host's call of the demand runs it in a drive of its own: the
        # same value, or error and message.
        npos = len(args) - len(names)
        host = outcome(lambda: g(*args[:npos], **dict(zip(names, args[npos:]))))
        self.assertEqual(want[:3], host[:3])
        for form in forms or (KEYWORD if names else POSITIONAL):
            for cache in (True, False):
                with self.subTest(form=form, cache=cache):
                    expected = want_tail if form.startswith("TAIL") else want
                    for _ in range(2):
                        self.assertEqual(call(g, args, form, names, cache), expected)
        return want


class DemandCallTest(DemandCase):
    def test_values_errors_and_records(self):
        square = compiled([(O.FAST, 0), (O.FAST, 0), (O.OBJECT_OPERAND, (lib.Operand.MULTIPLY << 8) | 2),
                           (O.RETURN, 1)])
        pair = compiled(PAIR, ("a", "b"))
        with_default = compiled(PAIR, ("a",), kwd=("b",), defaults={"b": 9})
        raising = compiled([(O.POSITION, (3, 1)), (O.CONST, KeyError), (O.CONST, "in f"), (O.CALL, 1),
                            (O.RAISE, 1)])
        cases = [
            ("one argument", square, (7,), ("value", 49)),
            ("two arguments", pair, (1, 2), ("value", [1, 2])),
            ("a default left out", with_default, (1,), ("value", [1, 9])),
            ("a default given", with_default, (1, 2), ("value", [1, 2])),
            ("too many arguments", square, (1, 2), None),
            ("too few arguments", pair, (1,), None),
            ("raises", raising, (1,), None),
        ]
        for label, fn, args, expected in cases:
            with self.subTest(label):
                got = self.assertSameAsStar(lib.demand(fn), args)
                if expected:
                    self.assertEqual(got, expected)
                    # Unwrapped, the function gives the same.
                    self.assertEqual(call(fn, args, "CALL"), expected)
                else:
                    self.assertEqual(got[0], "raise")
        got = call(lib.demand(raising), (1,), "CALL_FAST")
        self.assertEqual(got[1:3], ("KeyError", "'in f'"))
        self.assertEqual(got[4], [("main.q", "caller", 10), ("callee.q", "f", 3)])

    def test_keywords(self):
        fn = compiled(PAIR, ("a",), kwd=("b",), defaults={"b": 9})
        d = lib.demand(fn)
        self.assertEqual(self.assertSameAsStar(d, (1, 2), names=("b",)), ("value", [1, 2]))
        self.assertEqual(self.assertSameAsStar(d, (1, 2), names=("a", "b")), ("value", [1, 2]))
        self.assertEqual(self.assertSameAsStar(d, (2,), names=("a",)), ("value", [2, 9]))
        for names in (("c",), ("a",)):
            with self.subTest(names=names):
                self.assertEqual(self.assertSameAsStar(d, (1, 2), names=names)[0], "raise")

    def test_callables_the_demand_path_calls_its_own_way(self):
        async def host_coroutine(a):
            return a + 1

        gen = lib.function(code([(O.FAST, 0), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)],
                                spec(local=("a",))), namespace(), lib.FormalsSpec(("a",)))
        square = compiled([(O.FAST, 0), (O.FAST, 0), ADD, (O.RETURN, 1)])
        cases = [
            ("a host function", lambda a: a * 3, ("value", 6)),
            ("a host coroutine function", host_coroutine, ("value", 3)),
            ("a demand of a demand", lib.demand(lib.demand(square)), ("value", 4)),
            ("a generator function", gen, None),
        ]
        for label, wrapped, expected in cases:
            with self.subTest(label):
                got = self.assertSameAsStar(lib.demand(wrapped), (2,))
                if expected:
                    self.assertEqual(got, expected)

    def test_the_wrapped_function_replaced_between_calls(self):
        one = compiled([(O.CONST, 1), (O.RETURN, 1)])
        two = compiled([(O.CONST, 2), (O.RETURN, 1)])
        d = lib.demand(one)
        f = caller("CALL_FAST", 1)
        self.assertEqual(drive(f(d, 0)), 1)
        d.__init__(two)
        self.assertEqual(drive(f(d, 0)), 2)
        d.__init__(lambda a: "host")
        self.assertEqual(drive(f(d, 0)), "host")

    def test_recursion_through_a_demand_stops_at_the_same_depth(self):
        top = namespace(spec(local=("d",)))
        rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 0, 1, "go")), (O.CONST, 0),
                (O.RETURN, 1), (O.LABEL, "go"), (O.FAST, 0), (O.CONST, 1),
                (O.OBJECT_OPERAND, (lib.Operand.SUBTRACT << 8) | 2), (O.CALL_VAR, ("d", 1)),
                (O.CONST, 1), ADD, (O.RETURN, 1)]
        fn = lib.function(code(rows, spec(local=("n",), closure=("d",))), top, lib.FormalsSpec(("n",)))
        d = lib.demand(fn)
        top.store("d", d)
        want = call(d, (10 ** 6,), "STAR")
        self.assertEqual(want[:2], ("raise", "RecursionError"))
        self.assertEqual(call(d, (10 ** 6,), "CALL"), want)
        self.assertEqual(call(d, (50,), "CALL"), ("value", 50))


class SuspensionTest(DemandCase):
    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.addCleanup(self.loop.close)

    def pending(self):
        """Rows pushing a future that never finishes (a fresh one each time)."""
        return [(O.CONST, self.loop.create_future), (O.CALL, 0)]

    def test_an_await_that_would_wait_is_refused(self):
        fn = compiled([*self.pending(), (O.AWAIT, 1), (O.RETURN, 1)])
        got = self.assertSameAsStar(lib.demand(fn), (1,))
        self.assertEqual(got[1:3], ("QelvaniSyncViolation", SUSPEND_MESSAGE))

    def test_refused_in_a_function_the_wrapped_one_calls(self):
        inner = compiled([*self.pending(), (O.AWAIT, 1), (O.RETURN, 1)], name="inner")
        outer = compiled([(O.CONST, inner), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], name="outer")
        got = self.assertSameAsStar(lib.demand(outer), (1,))
        self.assertEqual(got[1:3], ("QelvaniSyncViolation", SUSPEND_MESSAGE))

    def test_the_violation_caught_in_the_function(self):
        rows = [(O.PUSH_TRY, "h"), *self.pending(), (O.AWAIT, 1), (O.CLEAR_TRY, None), (O.JUMP, "end"),
                (O.LABEL, "h"), (O.CONST, "caught"), (O.LABEL, "end"), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(self.assertSameAsStar(lib.demand(compiled(rows)), (1,)), ("value", "caught"))

    def test_the_caller_may_still_suspend_after_the_call(self):
        # The frame of the demand's function denies suspension; the caller's
        # frame, after the call returned, does not.
        fn = compiled([(O.FAST, 0), (O.RETURN, 1)])
        fut = self.loop.create_future()
        rows = [(O.FAST, 1), (O.CALL_FAST, (0, 1)), (O.POP, 1), (O.CONST, fut), (O.AWAIT, 1), (O.RETURN, 1)]
        c = code(rows, spec(local=("g", "a")))
        f = lib.FunctionSpec("caller", lib.FormalsSpec(("g", "a")), c)(None, namespace())
        coro = f(lib.demand(fn), 1)
        self.assertIs(coro.send(None), fut)
        coro.close()

    def test_frames_of_a_demand_call_serve_later_calls_that_may_suspend(self):
        # g(0) returns at once; g(1) awaits. Called through the demand, the
        # frame denies suspension; the same cached frame, taken by a plain
        # call of g afterwards, does not.
        rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 0, 1, "wait")), (O.CONST, "now"),
                (O.RETURN, 1), (O.LABEL, "wait"), *self.pending(), (O.AWAIT, 1), (O.RETURN, 1)]
        g = compiled(rows)
        for form in ("CALL", "CALL_FAST", "CALL_VAR"):
            with self.subTest(form=form):
                self.assertEqual(call(lib.demand(g), (0,), form), ("value", "now"))
                coro = caller(form, 1)(g, 1)
                self.assertIsInstance(coro.send(None), asyncio.Future)
                coro.close()


PROGRAM = '''
def sq(x):
    return x * x

def kw(a, b=1, c=3):
    return a * 100 + b * 10 + c

def apply(g, n):
    t = 0
    for i in range(n):
        t += g(i)
    return t

def tail(g, x):
    return g(x)

def main(n):
    f = demand(sq)
    k = demand(kw)
    out = [f(3), k(1), k(1, 2), k(1, c=5), k(a=2, b=0), apply(f, n), tail(f, 6), tail(k, 4)]
    m = 3
    g = demand(lambda x: x * m)
    out.append(apply(g, n))
    def inner(j):
        return g(j) + f(j)
    out.append(apply(inner, n))
    cache = {}
    t = 0
    for i in range(n):
        h = cache.get(i & 3, demand(lambda x: x + i))
        t += h(i)
        if i & 1:
            cache[i & 3] = h
    out.append(t)
    return out
'''


class ProgramTest(LeakCheck, unittest.TestCase):
    def test_against_cpython(self):
        import builtins
        want = pycomp.python_module("def demand(f):\n    return f\n" + PROGRAM)["main"](40)
        for simple in (False, True):
            for cache in (True, False):
                with self.subTest(simple=simple, cache=cache):
                    builtins.demand = lib.demand
                    try:
                        ns = pycomp.compile_module(PROGRAM, simple=simple, cache=cache)
                    finally:
                        del builtins.demand
                    ns["demand"] = lib.demand
                    for _ in range(2):
                        self.assertEqual(lib.demand_call(ns["main"], 40), want)
                    self.assertNoLeak(lambda: lib.demand_call(ns["main"], 3), repeat=300)


class MakingDemandsTest(LeakCheck, unittest.TestCase):
    """`demand(value)` made by a compiled call against the host's type call
    of the class (a star call)."""

    def make(self, value, form):
        f = caller(form, 1)
        return drive(f(lib.demand, value))

    def test_values(self):
        fn = compiled([(O.FAST, 0), (O.RETURN, 1)])
        existing = lib.demand(fn)
        # A Procedure, the demand subtype class building makes.
        C = build("C", {"__init__": method(STORE_V)})
        proc = C.__dict__["__init__"]
        self.assertIsInstance(proc, lib.demand)
        self.assertIsNot(type(proc), lib.demand)
        for label, value in [("a compiled function", fn), ("a host function", len),
                             ("a demand", existing), ("a demand of a subtype", proc),
                             ("not callable", 5)]:
            for form in ("CALL", "CALL_FAST", "CALL_VAR", "STAR"):
                with self.subTest(label, form=form):
                    got = self.make(value, form)
                    if isinstance(value, lib.demand):
                        self.assertIs(got, value)
                    else:
                        self.assertIs(type(got), lib.demand)
                        self.assertIs(got.__wrapped__, value)
        self.assertIs(proc.__wrapped__, C.__dict__["__init__"].__wrapped__)

    def test_other_argument_shapes_take_the_hosts_call(self):
        fn = compiled([(O.FAST, 0), (O.RETURN, 1)])
        self.assertIs(lib.demand(wrapped=fn).__wrapped__, fn)
        d = lib.demand(fn)
        self.assertIs(lib.demand(wrapped=d), d)
        for args, kwargs in [((), {}), ((fn, fn), {}), ((fn,), {"wrapped": fn}), ((), {"other": fn})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    lib.demand(*args, **kwargs)

    def test_reused_wrappers_hold_their_own_function(self):
        fns = [compiled([(O.CONST, i), (O.RETURN, 1)], params=()) for i in range(40)]
        for _ in range(3):
            made = [lib.demand(f) for f in fns]
            self.assertEqual([lib.demand_call(d) for d in made], list(range(40)))
            self.assertEqual([d.__wrapped__ for d in made], fns)
            del made
        self.assertNoLeak(lambda: lib.demand(fns[0])(), repeat=2000)

    def test_cycles_through_wrappers_are_collected(self):
        def make(mortal):
            holder = [mortal]
            holder.append(lib.demand(lambda: holder))
        for _ in range(3):
            self.assertTrue(cycle_is_collected(make))
            gc.collect()


if __name__ == "__main__":
    unittest.main()
