"""Host code reaching the compiled special methods of built classes through
the host's own protocols: len, truth, str, repr, format, hashing and
equality in dicts and sets, ordering in sorted, heapq and min, containment
and iteration. Each such call is a drive of its own on the demand path; the
drive reuses the context its demand object parks between calls and the
root frame the previous drive left.

The tables compare every protocol against CPython running the same source,
over several rounds (the first call of a method makes its context, the
later ones reuse what the earlier ones parked), and compare what an
exception leaving a method carries from round to round. Re-entrant and
recursive methods, suspension, parameters rebound between calls, threads
and allocation are covered below.
"""

import heapq
import os
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, function, run
from tests.support import REPO, LeakCheck, native_tb, run_threads
from tests.test_pycomp import FORMS, outcome

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

SOURCE = '''
class Box:
    def __init__(self, v):
        self.v = v
        self.items = [v, v + 1, v + 2]
    def __len__(self):
        return len(self.items)
    def __bool__(self):
        return self.v != 0
    def __str__(self):
        return "box " + str(self.v)
    def __repr__(self):
        return "Box(" + repr(self.v) + ")"
    def __format__(self, spec):
        return "<" + spec + ":" + str(self.v) + ">"
    def __hash__(self):
        return self.v % 7
    def __eq__(self, other):
        return isinstance(other, Box) and self.v == other.v
    def __lt__(self, other):
        return self.v < other.v
    def __contains__(self, x):
        return x in self.items
    def __iter__(self):
        for x in self.items:
            yield x * 10


class Bad:
    def __init__(self, how):
        self.how = how
    def fail(self):
        if self.how == "value":
            raise ValueError("bad " + self.how)
        if self.how == "key":
            return {}["missing"]
        return self.how
    def __len__(self):
        return self.fail()
    def __bool__(self):
        return self.fail()
    def __str__(self):
        return self.fail()
    def __hash__(self):
        return self.fail()
    def __lt__(self, other):
        return self.fail()
    def __contains__(self, x):
        return self.fail()


class Node:
    def __init__(self, nxt):
        self.nxt = nxt
    def __len__(self):
        if self.nxt is None:
            return 1
        return 1 + len(self.nxt)
    def __str__(self):
        if self.nxt is None:
            return "."
        return "(" + str(self.nxt) + "," + repr(len(self)) + ")"


def chain(n):
    node = None
    for _ in range(n):
        node = Node(node)
    return node


def boxes(n):
    return [Box((i * 7919) % n) for i in range(n)]
'''

# Host-side uses of the protocols: each takes the module's namespace and
# returns a value built with the instances' special methods.
PROTOCOLS = {
    "len": lambda m: [len(m["Box"](i)) for i in range(3)],
    "truth": lambda m: [bool(m["Box"](i)) for i in range(3)] + [1 if m["Box"](0) else 2],
    "str": lambda m: [str(m["Box"](i)) for i in range(3)],
    "repr": lambda m: [repr(m["Box"](3)), repr([m["Box"](1), m["Box"](2)])],
    "format": lambda m: [format(m["Box"](4), ">5"), f"{m['Box'](5)}", f"{m['Box'](6)!s:x}"],
    "dict keys": lambda m: dict_keys(m),
    "set": lambda m: sorted(b.v for b in set(m["boxes"](15) + m["boxes"](15))),
    "sorted": lambda m: [b.v for b in sorted(m["boxes"](30))],
    "heapq": lambda m: heap_order(m["boxes"](30)),
    "min max": lambda m: [min(m["boxes"](20)).v, max(m["boxes"](20)).v],
    "contains": lambda m: [x in m["Box"](4) for x in range(3, 8)],
    "iter": lambda m: [list(m["Box"](2)), sum(m["Box"](1)), list(zip(m["Box"](0), m["Box"](5)))],
    "nested len": lambda m: [len(m["chain"](n)) for n in (1, 2, 40)],
    "nested str": lambda m: str(m["chain"](6)),
}

FAILING = {
    "len raises": lambda m: len(m["Bad"]("value")),
    "len key error": lambda m: len(m["Bad"]("key")),
    "len of a str": lambda m: len(m["Bad"]("abc")),
    "len negative": lambda m: len(m["Bad"](-1)),
    "truth of a str": lambda m: bool(m["Bad"]("abc")),
    "str of an int": lambda m: str(m["Bad"](5)),
    "hash raises": lambda m: {m["Bad"]("value"): 1},
    "hash of a str": lambda m: hash(m["Bad"]("abc")),
    "lt raises": lambda m: sorted([m["Bad"]("value"), m["Bad"]("value")]),
    "contains raises": lambda m: 1 in m["Bad"]("key"),
}

RAISED_INSIDE = {"len raises", "len key error", "hash raises", "lt raises", "contains raises"}


def dict_keys(m):
    Box = m["Box"]
    d = {}
    for b in m["boxes"](20):
        d[b] = b.v * 2
    return [d[Box(i)] for i in range(20)] + [Box(21) in d, d.get(Box(3))]


def heap_order(items):
    heapq.heapify(items)
    return [heapq.heappop(items).v for _ in range(len(items))]


def compiled_modules():
    """The source compiled in each form; its module functions (which return
    coroutines when called from Python) are called on the demand path."""
    out = []
    for label, simple, cache in FORMS:
        module = dict(pycomp.compile_module(SOURCE, simple=simple, cache=cache))
        for name in ("chain", "boxes"):
            module[name] = lambda *args, fn=module[name]: lib.demand_call(fn, *args)
        out.append((label, module))
    return out


def records(exc):
    """The records an exception carries, without node ids."""
    return [{k: v for k, v in r.items() if k != "frame"}
            for r in getattr(exc, "__qelvani_dynchain__", [])]


def native_frames(exc):
    return [(f.f_code.co_name, f.f_code.co_filename, line) for f, line in native_tb(exc)]


def failure(call):
    """What an exception from call carries: type, message, records, the
    native frames of its traceback and the type of its context."""
    try:
        call()
    except Exception as exc:  # the exception is what is compared
        ctx = exc.__context__
        return (type(exc), str(exc), records(exc), native_frames(exc),
                type(ctx) if ctx is not None else None)
    raise AssertionError("no exception")


class ProtocolsTest(unittest.TestCase):
    def test_protocols_give_what_cpython_gives(self):
        cpython = pycomp.python_module(SOURCE)
        for label, module in compiled_modules():
            for name, use in PROTOCOLS.items():
                expected = outcome(lambda: use(cpython))
                for round_ in range(3):
                    with self.subTest(form=label, protocol=name, round=round_):
                        self.assertEqual(outcome(lambda: use(module)), expected)

    def test_failures_give_what_cpython_gives_and_the_same_records_each_time(self):
        cpython = pycomp.python_module(SOURCE)
        for label, module in compiled_modules():
            for name, use in FAILING.items():
                expected = outcome(lambda: use(cpython))
                first = failure(lambda: use(module))
                with self.subTest(form=label, protocol=name):
                    self.assertEqual(outcome(lambda: use(module)), expected)
                    if name in RAISED_INSIDE:
                        # Raised inside the method: the records name it.
                        self.assertTrue(first[2], first)
                for round_ in range(3):
                    with self.subTest(form=label, protocol=name, round=round_):
                        self.assertEqual(failure(lambda: use(module)), first)

    def test_a_method_failing_between_calls_leaves_the_next_call_sound(self):
        module = dict(compiled_modules())["fused"]
        good, bad = module["Box"](4), module["Bad"]("value")
        for _ in range(3):
            self.assertEqual(len(good), 3)
            with self.assertRaisesRegex(ValueError, "^bad value$"):
                len(bad)
            self.assertEqual((str(good), 5 in good), ("box 4", True))


class Pending:
    """An awaitable that never finishes: its first step yields."""

    def __await__(self):
        yield "pending"
        return "late"


def method(rows, params=("self",), name="m"):
    return function(rows, params, name)


def build(**methods):
    return lib.build_class("C", (), methods)


class DemandDriveTest(unittest.TestCase):
    def test_suspension_is_a_sync_violation_each_time(self):
        waits = method([(O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1)])
        catches = method([(O.PUSH_TRY, "h"), (O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1),
                          (O.LABEL, "h"), (O.CONST, 7), (O.POP_TRY, None), (O.RETURN, 1)])
        C = build(__len__=waits, __str__=catches,
                  __bool__=method([(O.CONST, True), (O.RETURN, 1)]))
        c = C()
        for _ in range(3):
            with self.assertRaises(lib.QelvaniSyncViolation) as cm:
                len(c)
            self.assertEqual(str(cm.exception), "async suspension is not allowed in demand_sync")
            self.assertIsInstance(cm.exception, TypeError)
            # Caught inside the method, the violation leaves a plain value;
            # str() then complains about its type as it would for any int.
            with self.assertRaisesRegex(TypeError, "^__str__ returned non-string \\(type int\\)$"):
                str(c)
            self.assertIs(bool(c), True)

    def test_a_parameter_rebound_between_calls_is_seen(self):
        reads = method([(O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)])
        c = build(__len__=reads)()
        # From compiled code: each extent binds p before the host's len runs.
        rows = []
        for v in (3, 5, 3):
            rows += [(O.CONST, v), (O.PUSH_PARAM, ("p",)), (O.CONST, len), (O.CONST, c), (O.CALL, 1),
                     (O.POP_PARAM, None)]
        rows += [(O.CONST, len), (O.CONST, c), (O.CALL, 1), (O.BUILD_LIST, 4), (O.RETURN, 1)]
        self.assertEqual(run(rows), [3, 5, 3, 0])
        # From host code: the Domain entered around the call, and its root
        # cell stored anew between calls.
        self.assertEqual(len(c), 0)
        with lib.Domain():
            ref = lib.ParamRef("p")
            ref.store(4)
            self.assertEqual(len(c), 4)
            ref.store(9)
            self.assertEqual(len(c), 9)
        self.assertEqual(len(c), 0)

    def test_root_cells_stored_by_a_method_do_not_outlive_its_call(self):
        store = method([(O.CONST, lib.ParamRef("p").store), (O.CONST, 6), (O.CALL, 1), (O.POP, 1),
                        (O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)])
        reads = method([(O.PARAM_CONST, ("p", 0)), (O.RETURN, 1)])
        c = build(__len__=store, __hash__=reads)()
        for _ in range(3):
            self.assertEqual((len(c), hash(c)), (6, 0))

    def test_recursion_through_the_host_stops_at_the_same_depth_each_time(self):
        # The compiled __len__ hands the instance to a host function that
        # counts the level and applies len to it again, until the host's
        # limit stops it.
        depth = []

        def count(self_):
            depth[-1] += 1
            return len(self_)
        C = build(__len__=method([(O.CONST, count), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)]))
        c = C()
        for _ in range(3):
            depth.append(0)
            with self.assertRaises(RecursionError):
                len(c)
        self.assertGreater(depth[0], 20)
        self.assertEqual(depth, [depth[0]] * 3)
        self.assertEqual(len(build(__len__=method([(O.CONST, 2), (O.RETURN, 1)]))()), 2)

    def test_profile_and_trace_hooks_see_the_same_events_each_round(self):
        module = dict(compiled_modules())["fused"]
        b, bad, other = module["Box"](3), module["Bad"]("value"), module["Box"](1)

        def uses():
            out = [len(b), str(b), [x.v for x in sorted([b, other])], 2 in b]
            try:
                len(bad)
            except ValueError as exc:
                out.append(str(exc))
            return out
        expected = uses()
        events = []

        def profile(frame, event, arg):
            events.append((event, getattr(arg, "__name__", None) if event.startswith("c_") else
                           frame.f_code.co_name))

        def trace(frame, event, arg):
            events.append((event, frame.f_code.co_name))
            return trace
        for setter, hook in ((sys.setprofile, profile), (sys.settrace, trace)):
            rounds = []
            for _ in range(3):
                del events[:]
                setter(hook)
                try:
                    got = uses()
                finally:
                    setter(None)
                rounds.append(events[:])
                self.assertEqual(got, expected)
            with self.subTest(hook=hook.__name__):
                self.assertIn(("c_call" if hook is profile else "call", "len" if hook is profile
                               else "uses"), rounds[0])
                self.assertEqual(rounds[1], rounds[0])
                self.assertEqual(rounds[2], rounds[0])

    def test_two_threads(self):
        module = dict(compiled_modules())["fused"]
        Box, chain = module["Box"], module["chain"]
        shared = [Box(i) for i in range(8)]
        errors, totals = [], []

        def work(seed):
            try:
                total = 0
                for i in range(3000):
                    b = shared[(i + seed) % 8]
                    total += len(b) + len(chain(3)) + (b.v in b) + len(str(b))
                totals.append(total)
            except BaseException as exc:  # reported by the main thread
                errors.append(exc)
        run_threads(work, [(0,), (3,)])
        self.assertEqual(errors, [])
        expected = sum(3 + 3 + 1 + len("box %d" % (i % 8)) for i in range(3000))
        self.assertEqual(totals, [expected, expected])


class AllocationTest(LeakCheck, unittest.TestCase):
    def test_blocks_stay_flat(self):
        module = dict(compiled_modules())["fused"]
        Box, Bad = module["Box"], module["Bad"]
        b, bad, items = Box(3), Bad("value"), module["boxes"](10)
        d = {x: 1 for x in items}
        waits = build(__len__=method([(O.CONST, Pending()), (O.AWAIT, 1), (O.RETURN, 1)]))()

        def failing(fn, exc_type):
            def once():
                try:
                    fn()
                except exc_type:
                    pass
            return once
        cases = {
            "len": (lambda: len(b), 100000),
            "str": (lambda: str(b), 100000),
            "hash and eq": (lambda: d[items[3]], 100000),
            "contains": (lambda: 4 in b, 100000),
            "sorted": (lambda: sorted(items), 5000),
            "iter": (lambda: list(b), 20000),
            "raising": (failing(lambda: len(bad), ValueError), 20000),
            "violation": (failing(lambda: len(waits), lib.QelvaniSyncViolation), 20000),
        }
        for name, (fn, repeat) in cases.items():
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=repeat)


if __name__ == "__main__":
    unittest.main()
