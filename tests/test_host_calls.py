"""Host code calling compiled code: demand objects handed to host callables
(`key=`, `map`), property getters, special methods reached through the
host's sort, heap, set and min/max, and compiled generators stepped by host
consumers. Each host call is a drive of its own, started from the context a
demand object parks between calls; the parked context keeps the fresh
Domain of its last drive for the next one when nothing else could be seen.

The cases compare against CPython running the same source, over several
rounds, with the Domain each drive sees checked directly: fresh for a call
from plain host code, the entered one inside `with Domain()`, the caller's
when compiled code is on the thread. Nesting deep enough to grow the
thread's drive stacks, threads that come and go, generators stepped from
two places, suspension refused and allocation are covered too.
"""

import heapq
import os
import sys
import threading
import unittest

import qelvani.lib as lib
from tests.qelasm import O, function, run
from tests.support import REPO, LeakCheck, run_threads
from tests.test_pycomp import FORMS

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

SOURCE = '''
class K:
    def __init__(self, v):
        self.v = v
    def __lt__(self, other):
        return self.v < other.v
    def __hash__(self):
        return self.v % 11
    def __eq__(self, other):
        return self.v == other.v
    def getp(self):
        return self.v * 2
    p = qprop(getp)


class Sorter:
    def __init__(self, v, inner):
        self.v = v
        self.inner = inner
    def __lt__(self, other):
        # Re-entrant: the host's sort runs the compiled __lt__ of the inner
        # objects while the outer sort waits on this one.
        return len(sorted(self.inner)) + self.v < len(sorted(other.inner)) + other.v


def key(x):
    return (x * 7919) % 101


def failing_key(x):
    if x == 3:
        raise ValueError("bad key " + str(x))
    return x


def gen(n):
    i = 0
    while i < n:
        yield i
        i += 1


def letters(n):
    i = 0
    while i < n:
        yield "ab"[i & 1]
        i += 1


def squares(n):
    return sum(x * x for x in range(n))


def keys(n):
    return [K((i * 37) % n) for i in range(n)]


def sorters(n):
    return [Sorter((i * 5) % n, keys(i % 4 + 1)) for i in range(n)]
'''


def modules():
    """The source in each compiled form, and under CPython; `qprop` is the
    language's property on the compiled side and the host's on the other."""
    out = []
    import builtins
    try:
        builtins.qprop = lib.property
        for label, simple, cache in FORMS:
            m = dict(pycomp.compile_module(SOURCE, simple=simple, cache=cache))
            for name in ("keys", "sorters", "squares"):
                m[name] = lambda *args, fn=m[name]: lib.demand_call(fn, *args)
            for name in ("key", "failing_key"):
                m[name] = lib.demand(m[name])
            out.append((label, m))
        builtins.qprop = property
        out.append(("cpython", dict(pycomp.python_module(SOURCE))))
    finally:
        del builtins.qprop
    return out


def fused():
    """The fused form with cache slots."""
    return dict(modules())["fused"]


def heap_order(items):
    heapq.heapify(items)
    return [heapq.heappop(items).v for _ in range(len(items))]


# Host-side uses: each takes a module's namespace and returns plain values.
USES = {
    "sorted by __lt__": lambda m: [k.v for k in sorted(m["keys"](40))],
    "min and max": lambda m: [min(m["keys"](25)).v, max(m["keys"](25)).v],
    "heapq": lambda m: heap_order(m["keys"](30)),
    "set and dict": lambda m: sorted(k.v for k in set(m["keys"](20) + m["keys"](20))),
    "dict lookups": lambda m: (lambda d: [d[m["K"](i)] for i in range(12)])({k: k.v + 1 for k in m["keys"](12)}),
    "sorted key=": lambda m: sorted(range(50), key=m["key"]),
    "map": lambda m: list(map(m["key"], range(30))),
    "property": lambda m: [k.p for k in m["keys"](10)],
    "re-entrant sort": lambda m: [s.v for s in sorted(m["sorters"](12))],
    "list(gen)": lambda m: list(m["gen"](20)),
    "sum(gen)": lambda m: sum(m["gen"](100)),
    "join(gen)": lambda m: "".join(m["letters"](9)),
    "zip of one gen": lambda m: (lambda g: list(zip(g, g)))(m["gen"](9)),
    "next and for": lambda m: (lambda g: [next(g), next(g)] + [x for x in g])(iter(m["gen"](6))),
    "sum(genexpr) compiled": lambda m: m["squares"](50),
}


def outcome(fn, m):
    try:
        return ("ok", fn(m))
    except Exception as exc:  # the exception is what is compared
        return ("raised", type(exc), str(exc))


class HostCallsTest(unittest.TestCase):
    def test_uses_give_what_cpython_gives(self):
        *compiled, (_, cpython) = modules()
        for name, use in USES.items():
            expected = outcome(use, cpython)
            self.assertEqual(expected[0], "ok", name)
            for label, m in compiled:
                with self.subTest(use=name, form=label):
                    # The first round makes the parked contexts, the later
                    # ones reuse them.
                    for _ in range(3):
                        self.assertEqual(outcome(use, m), expected)

    def test_a_failing_key_gives_the_same_error_each_round(self):
        *compiled, (_, cpython) = modules()
        expected = outcome(lambda m: sorted(range(6), key=m["failing_key"]), cpython)
        self.assertEqual(expected, ("raised", ValueError, "bad key 3"))
        for label, m in compiled:
            with self.subTest(form=label):
                for _ in range(3):
                    self.assertEqual(outcome(lambda m: sorted(range(6), key=m["failing_key"]), m), expected)
                    # The demand stays sound after the failure.
                    self.assertEqual(sorted(range(5), key=m["key"]), sorted(range(5), key=cpython["key"]))


def current_domain_fn():
    """A compiled function returning the Domain its drive resolves
    parameters against (read through the host's Domain.current_domain)."""
    return function([(O.CONST, lib.Domain.current_domain), (O.CALL, 0), (O.RETURN, 1)], (), "dom")


class DomainTest(unittest.TestCase):
    def test_each_host_call_sees_a_domain_no_one_else_holds(self):
        dom = lib.demand(current_domain_fn())
        seen = [dom() for _ in range(3)]
        # Every call's Domain is one the previous calls' callers still hold
        # on to, so each is new.
        self.assertEqual(len({id(d) for d in seen}), 3)
        for d in seen:
            self.assertIsInstance(d, lib.Domain)
            self.assertEqual(d.param_scopes()["root"], {})

    def test_the_entered_domain_and_then_a_fresh_one(self):
        dom = lib.demand(current_domain_fn())
        reads = lib.demand(function([(O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)], (), "reads"))
        store = lib.demand(function([(O.CONST, lib.ParamRef("p").store), (O.CONST, 6), (O.CALL, 1),
                                     (O.POP, 1), (O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)], (), "store"))
        for _ in range(3):
            # Cells a call stores into its fresh Domain go with it.
            self.assertEqual((reads(), store(), reads()), (0, 6, 0))
            with lib.Domain() as d:
                self.assertIs(dom(), d)
                lib.ParamRef("p").store(4)
                self.assertEqual((reads(), store(), reads()), (4, 6, 6))
            self.assertIsNot(dom(), d)
            self.assertEqual(reads(), 0)

    def test_a_call_inside_compiled_code_sees_its_callers_bindings(self):
        reads = lib.demand(function([(O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)], (), "reads"))
        # A top-level call first, so that the demand parks a context with a
        # fresh Domain; the nested calls below must not keep that one.
        self.assertEqual(reads(), 0)
        via_host = lambda: reads()  # noqa: E731 - a host frame between the drives
        rows = []
        for v in (3, 5):
            rows += [(O.CONST, v), (O.PUSH_PARAM, ("p",)), (O.CONST, via_host), (O.CALL, 0),
                     (O.POP_PARAM, None)]
        rows += [(O.CONST, via_host), (O.CALL, 0), (O.BUILD_LIST, 3), (O.RETURN, 1)]
        for _ in range(2):
            self.assertEqual(run(rows), [3, 5, 0])
            self.assertEqual(reads(), 0)


class NestingTest(unittest.TestCase):
    def test_deep_nesting_through_host_frames(self):
        # Each level is a drive of its own: deeper than the thread's stacks
        # of contexts and drives start out, so they grow while drives run.
        m = fused()

        def host(n):
            return 0 if n == 0 else nested(n - 1) + 1
        nested = lib.demand(function([(O.CONST, host), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], ("n",), "nested"))
        for depth in (10, 100, 10):
            with self.subTest(depth=depth):
                self.assertEqual(nested(depth), depth)
                # The thread's Domain stack is as it was: no context is left current.
                self.assertIsNone(lib.Domain.current_domain())
                self.assertEqual(m["key"](5), (5 * 7919) % 101)

    def test_recursion_error_at_the_same_depth_each_time(self):
        depth = []

        def host(_):
            depth[-1] += 1
            return again(0)
        again = lib.demand(function([(O.CONST, host), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], ("n",), "again"))
        for _ in range(3):
            depth.append(0)
            with self.assertRaises(RecursionError):
                again(0)
        self.assertEqual(len(set(depth)), 1, depth)


class ThreadsTest(unittest.TestCase):
    def test_threads_that_come_and_go(self):
        # Each thread has its own block of drive state; a thread that ends
        # leaves nothing that a later thread on the same OS thread trusts.
        m = fused()
        dom = lib.demand(current_domain_fn())
        expected = [k.v for k in sorted(m["keys"](15))]
        results, errors = [], []

        def work():
            try:
                # The Domain a thread entered is its own: a call inside sees
                # it, a call after it has left sees a fresh one.
                with lib.Domain() as d:
                    inside = dom() is d
                after = dom() is not d and lib.Domain.current_domain() is None
                results.append(([k.v for k in sorted(m["keys"](15))], sum(m["gen"](50)),
                                sorted(range(8), key=m["key"]), inside, after))
            except BaseException as exc:  # reported by the main thread
                errors.append(exc)
        for _ in range(8):
            t = threading.Thread(target=work)
            t.start()
            t.join()
        work()
        self.assertEqual(errors, [])
        self.assertEqual(results, [(expected, sum(range(50)), sorted(range(8), key=lambda x: (x * 7919) % 101),
                                    True, True)] * 9)

    def test_two_threads_share_a_demand_and_a_generator_function(self):
        m = fused()
        key, gen = m["key"], m["gen"]
        errors, totals = [], []

        def work():
            try:
                total = 0
                for i in range(2000):
                    total += key(i) + sum(gen(3)) + len(sorted(m["keys"](3)))
                totals.append(total)
            except BaseException as exc:  # reported by the main thread
                errors.append(exc)
        run_threads(work, [(), ()])
        self.assertEqual(errors, [])
        expected = sum((i * 7919) % 101 + 3 + 3 for i in range(2000))
        self.assertEqual(totals, [expected, expected])

    def test_a_small_thread_stack_stops_deep_nesting_with_recursion_error(self):
        # The stack reserve a drive keeps is the running thread's own.
        def host(n):
            return nested(n + 1)
        nested = lib.demand(function([(O.CONST, host), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], ("n",), "nested"))
        caught = []

        def work():
            try:
                nested(0)
            except RecursionError:
                caught.append(True)
        old_limit = sys.getrecursionlimit()
        old_size = threading.stack_size(512 * 1024)
        sys.setrecursionlimit(10 ** 6)
        try:
            t = threading.Thread(target=work)
            t.start()
            t.join()
        finally:
            threading.stack_size(old_size)
            sys.setrecursionlimit(old_limit)
        self.assertEqual(caught, [True])


class Pending:
    """An awaitable that never finishes: its first step yields."""

    def __await__(self):
        yield "pending"
        return "late"


class SuspensionTest(unittest.TestCase):
    def test_suspension_is_refused_in_every_host_call(self):
        waits = function([(O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1)], ("x",), "waits")
        waits_self = function([(O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1)], ("self",), "waits")
        C = lib.build_class("C", (), {"__lt__": function([(O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1)],
                                                         ("self", "other"), "lt"),
                                      "__hash__": waits_self, "p": lib.property(waits_self)})
        cases = {
            "key=": lambda: sorted([1, 2], key=lib.demand(waits)),
            "sorted __lt__": lambda: sorted([C(), C()]),
            "min __lt__": lambda: min([C(), C()]),
            "set __hash__": lambda: {C()},
            "property": lambda: C().p,
        }
        for name, call in cases.items():
            with self.subTest(name):
                for _ in range(3):
                    with self.assertRaises(lib.QelvaniSyncViolation) as cm:
                        call()
                    self.assertEqual(str(cm.exception), "async suspension is not allowed in demand_sync")


class AllocationTest(LeakCheck, unittest.TestCase):
    def test_blocks_stay_flat(self):
        m = fused()
        items = m["keys"](10)
        d = {k: 1 for k in items}
        key, gen = m["key"], m["gen"]
        with_domain = lib.Domain()

        def in_domain():
            with with_domain:
                key(3)
        cases = {
            "key": (lambda: key(5), 50000),
            "sorted": (lambda: sorted(items), 5000),
            "dict": (lambda: d[items[4]], 50000),
            "property": (lambda: items[2].p, 50000),
            "gen": (lambda: sum(gen(5)), 20000),
            "entered domain": (in_domain, 20000),
        }
        for name, (fn, repeat) in cases.items():
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=repeat)


if __name__ == "__main__":
    unittest.main()
