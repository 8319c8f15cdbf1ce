"""The lazy transforms map, filter, filterfalse, starmap, dropwhile, takewhile
and accumulate: against their host counterparts, their laziness, use from
host code (synchronous and async), from compiled code (for-each over a
transform of compiled functions), close and throw propagation to the
sources, collection, and their messages; the results, consumption,
consumers, messages and collection of chain, zip, zip-longest, compress,
pairwise, islice, cycle and batched; a transform stepped again by host code
that its own source runs; and the transform benchmark's quick run."""

import asyncio
import functools
import gc
import itertools
import operator
import os
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, expression, function, namespace, run, spec
from tests.support import REPO, LeakCheck, run_python


class Boom(Exception):
    pass


def failing_source(items, at):
    """A generator over items that raises Boom instead of the item at index at."""
    for i, x in enumerate(items):
        if i == at:
            raise Boom("source failed at %d" % i)
        yield x


def failing_callable(fn, trigger, pos=-1):
    """fn, raising Boom when its argument at pos equals trigger."""
    def call(*args):
        if args[pos] == trigger:
            raise Boom("callable failed on %r" % (args[pos],))
        return fn(*args)
    return call


def outcome(it, limit=50):
    """The items an iterator gives and how it ends: None at its end, (type,
    message) for an error, "more" when it gives more than limit items."""
    items = []
    try:
        for _ in range(limit):
            items.append(next(it))
    except StopIteration:
        return items, None
    except Exception as exc:
        return items, (type(exc), str(exc))
    return items, "more"


# name: (ours, host's, callable, how int items become the transform's items)
TRANSFORMS = {
    "map": (lib.map, map, lambda x: x * 2, None),
    "filter": (lib.filter, filter, lambda x: x % 2, None),
    "filter-none": (lib.filter, filter, None, None),
    "filterfalse": (lib.filterfalse, itertools.filterfalse, lambda x: x % 2, None),
    "filterfalse-none": (lib.filterfalse, itertools.filterfalse, None, None),
    "starmap": (lib.starmap, itertools.starmap, pow, lambda x: (x, 2)),
    "dropwhile": (lib.dropwhile, itertools.dropwhile, lambda x: x < 3, None),
    "takewhile": (lib.takewhile, itertools.takewhile, lambda x: x < 3, None),
}

INPUTS = {
    "empty": [],
    "one": [1],
    "several": [1, 2, 3, 4, 0, 5],
    "falsy": [0, 0, 1, 0],
}


def double_fn():
    """A compiled function of one argument returning it doubled."""
    return function([(O.FAST, 0), (O.FAST, 0), ADD, (O.RETURN, 1)], params=("x",))


def add_fn():
    """A compiled function of two arguments returning their sum."""
    return function([(O.FAST, 0), (O.FAST, 1), ADD, (O.RETURN, 1)], params=("a", "b"))


LOOP_SPEC = spec(local=("x", "acc", "src"))
LOOP_ROWS = [(O.BUILD_LIST, 0), (O.VAR_STORE, "acc"), (O.VAR, "src"), (O.PUSH_FOREACH, None),
             (O.ITER_NEXT_STORE_VAR, ("x", "end")), (O.VAR, "x"), (O.VAR_LIST_APPEND, "acc"),
             (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.VAR, "acc"),
             (O.RETURN, 1)]


def compiled_list(src):
    """The items of src collected by a compiled for-each (the demand-free
    driver of qelasm, stepping the coroutine to its end)."""
    return run(LOOP_ROWS, LOOP_SPEC, src=src)


def compiled_list_async(src):
    """The items of src collected by a compiled for-each run under asyncio."""
    async def main():
        return await expression(LOOP_ROWS, LOOP_SPEC, src=src)()
    return asyncio.run(main())


async def async_items(items, pause=True):
    """A host async generator over items, awaiting a zero sleep before each."""
    for x in items:
        if pause:
            await asyncio.sleep(0)
        yield x


async def tail_pause(items):
    """A host async generator that waits once more after its last item."""
    for x in items:
        yield x
    await asyncio.sleep(0)


async def slow_double(x):
    await asyncio.sleep(0)
    return x * 2


async def slow_odd(x):
    await asyncio.sleep(0)
    return x % 2


class Counted:
    """An iterator over items that counts how many it handed out."""

    def __init__(self, items):
        self.it = iter(items)
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        x = next(self.it)
        self.taken += 1
        return x


class Tracked:
    """A generator over items that records whether it was closed."""

    def __init__(self, items):
        self.closed = False
        self.gen = self.run(items)

    def run(self, items):
        try:
            yield from items
        finally:
            self.closed = True

    def __iter__(self):
        return self.gen


class HostCounterpartTest(unittest.TestCase):
    def build(self, name, items, fn=None, source=None):
        ours, host, default_fn, prep = TRANSFORMS[name]
        fn = default_fn if fn is None else fn
        data = [prep(x) for x in items] if prep else list(items)
        src = (lambda: iter(data)) if source is None else (lambda: source(data))
        return ours(fn, src()), host(fn, src())

    def test_results_match_the_host(self):
        for name in TRANSFORMS:
            for label, items in INPUTS.items():
                with self.subTest(name, input=label):
                    a, b = self.build(name, items)
                    self.assertEqual(outcome(iter(a)), outcome(b))

    def test_source_failures_match_the_host(self):
        for name in TRANSFORMS:
            for at in (0, 2):
                with self.subTest(name, at=at):
                    a, b = self.build(name, [1, 2, 3, 4], source=lambda d: failing_source(d, at))
                    got = outcome(iter(a))
                    self.assertEqual(got, outcome(b))
                    self.assertIs(got[1][0], Boom)

    def test_callable_failures_match_the_host(self):
        for name, (ours, host, fn, prep) in TRANSFORMS.items():
            if fn is None:
                continue
            for trigger in (1, 3):
                with self.subTest(name, trigger=trigger):
                    data = [prep(x) if prep else x for x in [1, 2, 3, 4]]
                    bad = failing_callable(fn, trigger, 0)
                    self.assertEqual(outcome(iter(ours(bad, iter(data)))), outcome(host(bad, iter(data))))

    def test_truth_test_failure_of_the_item(self):
        class NoTruth:
            def __bool__(self):
                raise Boom("no truth")
        for name in ("filter-none", "filterfalse-none"):
            with self.subTest(name):
                a, b = self.build(name, [1, NoTruth(), 2])
                self.assertEqual(outcome(iter(a)), outcome(b))

    def test_accumulate_matches_the_host(self):
        cases = [((), {}), ((operator.mul,), {}), ((), {"initial": 10}), ((), {"initial": None}),
                 ((), {"func": operator.sub, "initial": 1}), ((None,), {})]
        for label, items in INPUTS.items():
            for args, kwargs in cases:
                with self.subTest(input=label, args=args, kwargs=kwargs):
                    self.assertEqual(outcome(iter(lib.accumulate(iter(items), *args, **kwargs))),
                                     outcome(itertools.accumulate(iter(items), *args, **kwargs)))
        for at in (0, 2):
            with self.subTest(source_fails_at=at):
                self.assertEqual(outcome(iter(lib.accumulate(failing_source([1, 2, 3], at)))),
                                 outcome(itertools.accumulate(failing_source([1, 2, 3], at))))
        bad = failing_callable(operator.add, 3)
        self.assertEqual(outcome(iter(lib.accumulate([1, 2, 3, 4], bad))),
                         outcome(itertools.accumulate([1, 2, 3, 4], bad)))
        self.assertEqual(outcome(iter(lib.accumulate([1, "a"]))), outcome(itertools.accumulate([1, "a"])))

    def test_documented_examples(self):
        self.assertEqual(list(lib.filter(None, [0, 1, "", "a"])), [1, "a"])
        self.assertEqual(list(lib.filterfalse(None, [0, 1, "", "a"])), [0, ""])
        self.assertEqual(list(lib.starmap(pow, [(2, 3), [3, 2]])), [8, 9])
        self.assertEqual(list(lib.dropwhile(lambda x: x < 3, [1, 2, 3, 1])), [3, 1])
        self.assertEqual(list(lib.accumulate([1, 2, 3])), [1, 3, 6])
        self.assertEqual(list(lib.accumulate([1, 2, 3], initial=10)), [10, 11, 13, 16])
        self.assertEqual(list(lib.accumulate([], initial=5)), [5])
        with self.assertRaises(TypeError) as cm:
            list(lib.starmap(pow, [5]))
        with self.assertRaises(TypeError) as host:
            list(itertools.starmap(pow, [5]))
        self.assertEqual(str(cm.exception), str(host.exception))


class LazinessTest(unittest.TestCase):
    def test_nothing_is_consumed_before_the_first_step(self):
        for make in (lambda s: lib.map(abs, s), lambda s: lib.filter(None, s),
                     lambda s: lib.accumulate(s), lambda s: lib.takewhile(bool, s)):
            src = Counted([1, 2, 3])
            make(src)
            self.assertEqual(src.taken, 0)

    def test_items_are_consumed_one_step_at_a_time(self):
        src = Counted([1, 2, 3, 4])
        it = iter(lib.map(abs, src))
        next(it)
        self.assertEqual(src.taken, 1)
        next(it)
        self.assertEqual(src.taken, 2)
        src = Counted([0, 0, 5, 6])
        it = iter(lib.filter(None, src))
        self.assertEqual(next(it), 5)
        self.assertEqual(src.taken, 3)

    def test_takewhile_consumes_and_drops_the_first_rejected_item(self):
        src = iter([1, 2, 3, 4])
        tw = lib.takewhile(lambda x: x < 3, src)
        self.assertEqual(list(tw), [1, 2])
        self.assertEqual(next(src), 4)
        self.assertEqual(list(tw), [])

    def test_dropwhile_stops_calling_the_predicate(self):
        calls = []
        dw = lib.dropwhile(lambda x: calls.append(x) or x < 3, [1, 2, 3, 1])
        self.assertEqual(list(dw), [3, 1])
        self.assertEqual(calls, [1, 2, 3])

    def test_exhaustion_is_final(self):
        class Revived:
            """Ends once, then would give items again."""
            def __init__(self):
                self.n = 0

            def __iter__(self):
                return self

            def __next__(self):
                self.n += 1
                if self.n == 2:
                    raise StopIteration
                return self.n
        src = Revived()
        m = lib.map(abs, src)
        self.assertEqual(list(m), [1])
        self.assertEqual(list(m), [])
        self.assertEqual(src.n, 2)

    def test_a_failing_callable_leaves_the_map_usable(self):
        it = iter(lib.map(failing_callable(abs, 3), [1, 2, 3, 4]))
        self.assertEqual([next(it), next(it)], [1, 2])
        with self.assertRaises(Boom):
            next(it)
        self.assertEqual(next(it), 4)


class HostUseTest(LeakCheck, unittest.TestCase):
    def test_list_sum_and_for(self):
        self.assertEqual(sum(lib.map(int, "123")), 6)
        out = []
        for x in lib.filter(None, [0, 1, 2]):
            out.append(x)
        self.assertEqual(out, [1, 2])
        self.assertEqual(list(zip(lib.map(abs, [-1, -2]), "ab")), [(1, "a"), (2, "b")])

    def test_a_verdict_that_is_the_item_itself_is_released(self):
        # A callable that returns its argument gives a verdict that is the
        # item object, but a reference of its own.
        class Item:
            def __init__(self, keep):
                self.keep = keep

            def __bool__(self):
                return self.keep
        for make in (lib.filter, lib.filterfalse, lib.dropwhile, lib.takewhile):
            with self.subTest(make=make.__name__):
                items = [Item(k) for k in (True, False, True)]
                refs = [weakref.ref(x) for x in items]
                list(make(lambda x: x, items))
                compiled_list(make(lambda x: x, items))
                del items
                gc.collect()
                self.assertEqual([r() for r in refs], [None] * 3)

    def test_iter_gives_a_new_iterator_and_aiter_the_transform(self):
        m = lib.map(abs, [1])
        self.assertIsNot(iter(m), iter(m))
        self.assertIs(m.__aiter__(), m)

    def test_compiled_callables_from_host_code(self):
        self.assertEqual(list(lib.map(double_fn(), [1, 2, 3])), [2, 4, 6])
        self.assertEqual(list(lib.filter(double_fn(), [0, 1, 2])), [1, 2])
        self.assertEqual(list(lib.starmap(add_fn(), [(1, 2), (3, 4)])), [3, 7])
        self.assertEqual(list(lib.dropwhile(double_fn(), [1, 0, 2])), [0, 2])
        self.assertEqual(list(lib.takewhile(double_fn(), [1, 0, 2])), [1])
        self.assertEqual(list(lib.accumulate([1, 2, 3], add_fn())), [1, 3, 6])

    def test_awaitable_results_in_a_synchronous_consumer(self):
        async def now(x):
            return x + 1
        self.assertEqual(list(lib.map(now, [1, 2])), [2, 3])
        self.assertEqual(list(lib.filter(now, [-1, 0, 1])), [0, 1])
        with self.assertRaises(lib.QelvaniSyncViolation):
            list(lib.map(slow_double, [1]))

    def test_no_leaks(self):
        double = double_fn()
        self.assertNoLeak(lambda: list(lib.map(double, range(5))), repeat=2000)
        self.assertNoLeak(lambda: list(lib.filter(None, [0, 1, 2])), repeat=2000)
        self.assertNoLeak(lambda: list(lib.accumulate([1, 2], add_fn())), repeat=500)
        self.assertNoLeak(lambda: outcome(iter(lib.map(failing_callable(abs, 2), [1, 2, 3]))),
                          repeat=2000)

        async def now(x):
            return x

        # Frame steps: an awaitable result, a compiled predicate.
        self.assertNoLeak(lambda: list(lib.map(now, [1, 2])), repeat=1000)
        self.assertNoLeak(lambda: list(lib.filter(double, [0, 1])), repeat=1000)


class CompiledUseTest(LeakCheck, unittest.TestCase):
    def test_compiled_for_each_over_transforms(self):
        double = double_fn()
        cases = [
            (lib.map(double, range(5)), [0, 2, 4, 6, 8]),
            (lib.map(abs, range(-2, 2)), [2, 1, 0, 1]),
            (lib.map(double, lib.map(double, range(3))), [0, 4, 8]),
            (lib.filter(double, range(-2, 2)), [-2, -1, 1]),
            (lib.filterfalse(None, [0, 1, ""]), [0, ""]),
            (lib.starmap(add_fn(), [(1, 2), (3, 4)]), [3, 7]),
            (lib.dropwhile(double, [1, 2, 0, 3]), [0, 3]),
            (lib.takewhile(double, [1, 2, 0, 3]), [1, 2]),
            (lib.accumulate(lib.map(double, [1, 2, 3]), add_fn()), [2, 6, 12]),
            (lib.accumulate([1, 2], add_fn(), initial=5), [5, 6, 8]),
            (lib.map(abs, lib.filter(None, lib.map(double, [0, -1, 0, -2]))), [2, 4]),
        ]
        for src, expected in cases:
            with self.subTest(src=src):
                self.assertEqual(compiled_list(src), expected)

    def test_compiled_function_stepping_its_map_again(self):
        top = namespace(spec(local=("m", "probe")))
        seen, box = [], []

        def probe():
            m = box[0]
            try:
                next(iter(m))
            except RuntimeError as exc:
                seen.append(str(exc))
            try:
                iter(m).close()  # throws GeneratorExit in: refused while busy
            except RuntimeError as exc:
                seen.append(str(exc))
            return None
        rows = [(O.CALL_VAR, ("probe", 0)), (O.POP, 1), (O.FAST, 0), (O.RETURN, 1)]
        fn = lib.function(code(rows, spec(local=("x",), closure=("m", "probe"))), top,
                          lib.FormalsSpec(("x",)))
        src = Tracked([1, 2, 3])
        m = lib.map(fn, iter(src))
        box.append(m)
        top.store("m", m)
        top.store("probe", probe)
        it = iter(m)
        self.assertEqual([next(it), next(it)], [1, 2])
        self.assertEqual(seen, ["map is already being iterated"] * 4)
        self.assertFalse(src.closed)
        self.assertEqual(compiled_list(lib.map(fn, [3])), [3])

    def test_async_sources_and_awaitable_callables_under_compiled_code(self):
        double = double_fn()
        cases = [
            (lambda: lib.map(double, async_items([1, 2])), [2, 4]),
            (lambda: lib.map(slow_double, [1, 2]), [2, 4]),
            (lambda: lib.map(slow_double, async_items([1, 2])), [2, 4]),
            (lambda: lib.filter(slow_odd, async_items([1, 2, 3])), [1, 3]),
            (lambda: lib.dropwhile(slow_odd, [1, 2, 3]), [2, 3]),
            (lambda: lib.takewhile(slow_odd, async_items([1, 2, 3])), [1]),
            (lambda: lib.accumulate(async_items([1, 2, 3])), [1, 3, 6]),
            (lambda: lib.starmap(add_fn(), async_items([(1, 1)])), [2]),
            (lambda: lib.map(abs, tail_pause([1, -2])), [1, 2]),
            (lambda: lib.takewhile(slow_odd, tail_pause([1, 3])), [1, 3]),
        ]
        for make, expected in cases:
            with self.subTest(src=make()):
                self.assertEqual(compiled_list_async(make()), expected)

    def test_source_errors_reach_compiled_code(self):
        with self.assertRaises(Boom):
            compiled_list(lib.map(double_fn(), failing_source([1, 2], 1)))
        with self.assertRaises(Boom):
            compiled_list(lib.map(failing_callable(abs, 2), [1, 2]))
        raising = function([(O.FAST, 0), (O.RAISE, 1)], params=("x",))
        with self.assertRaises(Boom):
            compiled_list(lib.map(raising, [Boom("from compiled code")]))
        m = lib.map(failing_callable(abs, 2), [1, 2, 3])
        with self.assertRaises(Boom):
            compiled_list(m)
        self.assertEqual(compiled_list(m), [3])

    def test_compiled_consumer_dropped_while_a_step_waits(self):
        class Pause:
            def __await__(self):
                yield "paused"
                return 1

        async def wait(x):
            return await Pause()
        for make in (lambda: lib.map(wait, [1, 2]), lambda: lib.filter(wait, [1, 2]),
                     lambda: lib.zip(lib.map(wait, [1, 2]), [3, 4])):
            with self.subTest(make=make):
                t = make()
                coro = expression(LOOP_ROWS, LOOP_SPEC, src=t)()
                self.assertEqual(coro.send(None), "paused")
                del coro
                gc.collect()
                # The step's frame went with the consumer's chain: the
                # transform is idle again and steps on with the next item.
                self.assertNotEqual(outcome(iter(t))[1],
                                    (RuntimeError, "%s is already being iterated" % type(t).__name__))

    def test_no_leaks(self):
        double = double_fn()
        self.assertNoLeak(lambda: compiled_list(lib.map(double, range(5))), repeat=1000)
        self.assertNoLeak(lambda: compiled_list(lib.filter(double, lib.map(double, range(5)))), repeat=500)


class AsyncUseTest(unittest.TestCase):
    def collect(self, src):
        async def main():
            return [x async for x in src]
        return asyncio.run(main())

    def test_async_for(self):
        cases = [
            (lib.map(slow_double, [1, 2, 3]), [2, 4, 6]),
            (lib.map(lambda x: x * 10, async_items([0, 1, 2])), [0, 10, 20]),
            (lib.filter(lambda x: x % 2, async_items([1, 2, 3])), [1, 3]),
            (lib.filterfalse(slow_odd, [1, 2, 3]), [2]),
            (lib.accumulate(async_items([0, 1, 2])), [0, 1, 3]),
            (lib.map(double_fn(), async_items([1, 2])), [2, 4]),
            (lib.starmap(pow, async_items([(2, 2)])), [4]),
        ]
        for src, expected in cases:
            with self.subTest(src=src):
                self.assertEqual(self.collect(src), expected)

    def test_errors_and_sends(self):
        with self.assertRaises(Boom):
            self.collect(lib.map(abs, failing_source([1], 0)))
        with self.assertRaises(TypeError) as cm:
            asyncio.run(lib.map(abs, [1]).asend(5))
        self.assertEqual(str(cm.exception), "can't send a value into a map; it takes none")

        async def athrow():
            m = lib.map(abs, [1, 2])
            with self.assertRaises(Boom):
                await m.athrow(Boom("thrown"))
            return await m.__anext__()
        self.assertEqual(asyncio.run(athrow()), 1)

    def test_aclose_closes_the_source(self):
        src = Tracked([1, 2, 3])
        m = lib.map(abs, iter(src))

        async def main():
            first = await m.__anext__()
            await m.aclose()
            return first
        self.assertEqual(asyncio.run(main()), 1)
        self.assertTrue(src.closed)
        self.assertEqual(list(m), [])

    def test_aclose_of_an_async_source(self):
        closed = []

        async def source():
            try:
                yield 1
                yield 2
            finally:
                closed.append(True)

        async def main():
            m = lib.map(abs, source())
            first = await m.__anext__()
            await m.aclose()
            return first
        self.assertEqual(asyncio.run(main()), 1)
        self.assertEqual(closed, [True])

    def test_step_dropped_while_suspended(self):
        async def never(x):
            await asyncio.get_running_loop().create_future()

        async def main():
            m = lib.map(never, [1, 2])
            step = m.__anext__()
            task = asyncio.ensure_future(step)
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return m
        m = asyncio.run(main())
        gc.collect()
        # The cancelled step left the transform idle: the next step calls the
        # callable on the next item (whose coroutine finds no loop).
        self.assertEqual(outcome(iter(m), 1), ([], (RuntimeError, "no running event loop")))

    def test_stepper_dropped_in_the_middle_of_a_step(self):
        async def never(x):
            await asyncio.get_running_loop().create_future()

        async def main():
            m = lib.filter(never, Tracked([1, 2]))
            step = m.__anext__()
            step.send(None)
            del step
            return m
        m = asyncio.run(main())
        gc.collect()
        self.assertNotEqual(outcome(iter(m))[1], (RuntimeError, "filter is already being iterated"))


class CloseThrowTest(unittest.TestCase):
    def test_close_closes_the_source_once(self):
        src = Tracked([1, 2, 3])
        m = lib.map(abs, iter(src))
        it = iter(m)
        self.assertEqual(next(it), 1)
        it.close()
        self.assertTrue(src.closed)
        self.assertEqual(list(m), [])

    def test_throw_generator_exit_closes_sources(self):
        src = Tracked([1, 2, 3])
        m = lib.filter(None, iter(src))
        it = iter(m)
        next(it)
        with self.assertRaises(GeneratorExit):
            it.throw(GeneratorExit)
        self.assertTrue(src.closed)
        self.assertEqual(list(m), [])

    def test_throw_other_exceptions_leaves_sources_open(self):
        src = Tracked([1, 2, 3])
        m = lib.map(abs, iter(src))
        it = iter(m)
        next(it)
        with self.assertRaises(Boom):
            it.throw(Boom("in"))
        self.assertFalse(src.closed)
        self.assertEqual(list(m), [2, 3])


class CollectionTest(unittest.TestCase):
    def test_cycles_through_the_callable_are_collected(self):
        class Holder:
            def step(self, x):
                return x
        for make in (lib.map, lib.filter, lib.dropwhile, lib.takewhile, lib.starmap,
                     lambda f, s: lib.accumulate(s, lambda a, b: f(b))):
            with self.subTest(make=make):
                h = Holder()
                h.m = make(h.step, [(1,)])
                ref = weakref.ref(h)
                del h
                gc.collect()
                self.assertIsNone(ref())

    def test_cycles_through_the_source_and_pending_item(self):
        class Node:
            pass
        n = Node()
        n.m = lib.map(abs, iter([n]))
        ref = weakref.ref(n)
        del n
        gc.collect()
        self.assertIsNone(ref())
        # An accumulate holding its total in a cycle.
        n = Node()
        n.acc = lib.accumulate([n])
        next(iter(n.acc))
        ref = weakref.ref(n)
        del n
        gc.collect()
        self.assertIsNone(ref())


class MessageTest(unittest.TestCase):
    def test_construction_messages(self):
        cases = [
            (lambda: lib.map(None, []), TypeError, "map func must be callable"),
            (lambda: lib.filter(1, []), TypeError, "filter func must be callable or None"),
            (lambda: lib.filterfalse(1, []), TypeError, "filterfalse func must be callable or None"),
            (lambda: lib.starmap(None, []), TypeError, "starmap func must be callable"),
            (lambda: lib.dropwhile(None, []), TypeError, "dropwhile func must be callable"),
            (lambda: lib.takewhile(1, []), TypeError, "takewhile func must be callable"),
            (lambda: lib.map(abs, [], key=1), TypeError, "map takes no keyword arguments"),
            (lambda: lib.filter(None, [], key=1), TypeError, "filter takes no keyword arguments"),
            (lambda: lib.accumulate([], 5), TypeError, "accumulate func must be callable or None"),
            (lambda: lib.map(abs, 5), TypeError, "'int' object is not iterable"),
        ]
        for make, exc, message in cases:
            with self.subTest(message):
                with self.assertRaises(exc) as cm:
                    make()
                self.assertEqual(str(cm.exception), message)
        for bad in (lambda: lib.map(abs), lambda: lib.map(abs, [], []), lambda: lib.takewhile()):
            with self.assertRaises(TypeError):
                bad()
        self.assertIsNotNone(lib.filter(None, []))
        self.assertEqual(list(lib.accumulate([1], None)), [1])

    def test_send_messages(self):
        it = iter(lib.map(abs, [-1, -2]))
        with self.assertRaises(TypeError) as cm:
            it.send(5)
        self.assertEqual(str(cm.exception), "can't send a value into a map; it takes none")
        self.assertEqual(it.send(None), 1)

    def test_a_failed_install_aborts_the_step(self):
        inner = lib.map(abs, [-1, -2])
        outer = inner
        for _ in range(sys.getrecursionlimit() + 100):
            outer = lib.map(abs, outer)
        for consume in (list, compiled_list):
            with self.subTest(consume=consume):
                with self.assertRaises(RecursionError) as cm:
                    consume(outer)
                self.assertEqual(str(cm.exception), "maximum recursion depth exceeded")
        # Every level's step was undone: the innermost map is idle.
        self.assertEqual(list(inner), [1, 2])

    def test_printed_form_and_names(self):
        for alias, cls in [("map", "QelMap"), ("filter", "QelFilter"), ("filterfalse", "QelFilterFalse"),
                           ("starmap", "QelStarMap"), ("dropwhile", "QelDropWhile"),
                           ("takewhile", "QelTakeWhile"), ("accumulate", "QelAccumulate")]:
            with self.subTest(alias):
                t = getattr(lib, alias)
                self.assertIs(getattr(lib, cls), t)
                self.assertEqual(t.__name__, alias)
                obj = t(abs, []) if alias != "accumulate" else t([])
                self.assertEqual(repr(obj), "<qelvani %s object at %#x>" % (alias, id(obj)))
                with self.assertRaises(TypeError):
                    type("Sub", (t,), {})
        self.assertTrue(issubclass(lib.filterfalse, lib.filter))


ZIP_LONGEST = getattr(lib, "zip-longest")
CHAIN_FROM = getattr(lib, "chain-from-iterable")


class CombiningTest(LeakCheck, unittest.TestCase):
    def test_results_match_the_host(self):
        cases = [
            ("zip", lib.zip, zip, ([1, 2, 3], "ab"), {}),
            ("zip-one", lib.zip, zip, ([1, 2],), {}),
            ("zip-none", lib.zip, zip, (), {}),
            ("zip-empty", lib.zip, zip, ([], "ab"), {}),
            ("zip-longest", ZIP_LONGEST, itertools.zip_longest, ([1, 2, 3], "ab"), {}),
            ("zip-longest-fill", ZIP_LONGEST, itertools.zip_longest, ([1], "abc", []), {"fillvalue": 0}),
            ("zip-longest-none", ZIP_LONGEST, itertools.zip_longest, (), {}),
            ("zip-longest-empty", ZIP_LONGEST, itertools.zip_longest, ([], ""), {}),
            ("chain", lib.chain, itertools.chain, ([1, 2], [], "ab"), {}),
            ("chain-none", lib.chain, itertools.chain, (), {}),
            ("chain-from-iterable", CHAIN_FROM, itertools.chain.from_iterable, ([[1], [], [2, 3]],), {}),
            ("compress", lib.compress, itertools.compress, ("abcd", [1, 0, 1, 1]), {}),
            ("compress-short-selectors", lib.compress, itertools.compress, ("abc", [1, 0]), {}),
            ("compress-short-data", lib.compress, itertools.compress, ("a", [0, 1, 1]), {}),
            ("pairwise", lib.pairwise, itertools.pairwise, ([1, 2, 3],), {}),
            ("pairwise-one", lib.pairwise, itertools.pairwise, ([1],), {}),
            ("pairwise-empty", lib.pairwise, itertools.pairwise, ([],), {}),
        ]
        for label, ours, host, args, kwargs in cases:
            with self.subTest(label):
                self.assertEqual(outcome(iter(ours(*map(iter, args), **kwargs))),
                                 outcome(host(*map(iter, args), **kwargs)))

    def test_source_failures_match_the_host(self):
        pairs = [(lib.zip, zip, 2), (ZIP_LONGEST, itertools.zip_longest, 2),
                 (lib.chain, itertools.chain, 2), (lib.compress, itertools.compress, 2),
                 (lib.pairwise, itertools.pairwise, 1)]
        for ours, host, nsrc in pairs:
            for at in (0, 2):
                for which in range(nsrc):
                    with self.subTest(ours.__name__, at=at, source=which):
                        def srcs():
                            return [failing_source([1, 2, 3, 4], at) if i == which else iter([1, 1, 1, 1, 1])
                                    for i in range(nsrc)]
                        got = outcome(iter(ours(*srcs())))
                        self.assertEqual(got, outcome(host(*srcs())))
                        self.assertIs(got[1][0], Boom)

    def test_consumption_matches_the_host(self):
        # zip takes the first source's item before it sees the second end.
        for ours, host in [(lib.zip, zip), (lib.compress, itertools.compress)]:
            with self.subTest(ours.__name__):
                a, b = Counted([1, 2, 3]), Counted([1, 2, 3])
                list(ours(a, [1]))
                list(host(b, [1]))
                self.assertEqual(a.taken, b.taken)

    def test_zip_reuses_a_dropped_row(self):
        it, ids = iter(lib.zip(range(5), range(5))), set()
        for _ in range(5):
            row = next(it)
            ids.add(id(row))
            del row
        self.assertEqual(len(ids), 1)
        rows = list(lib.zip(range(3), "abc"))
        self.assertEqual(rows, [(0, "a"), (1, "b"), (2, "c")])

    def test_chain_acquires_each_iterable_when_it_is_reached(self):
        made = []

        class Late:
            def __iter__(self):
                made.append(True)
                return iter([9])
        c = lib.chain([1], Late())
        it = iter(c)
        self.assertEqual(next(it), 1)
        self.assertEqual(made, [])
        self.assertEqual(next(it), 9)
        self.assertEqual(made, [True])
        # An iterable that cannot be acquired fails the step that reaches it;
        # the chain goes on with the next one.
        it = iter(lib.chain([1], 5, [2]))
        self.assertEqual(next(it), 1)
        with self.assertRaises(TypeError):
            next(it)
        self.assertEqual(next(it), 2)

    def test_chain_close_and_throw(self):
        cur = Tracked([1, 2])
        it = iter(lib.chain(iter(cur), [3]))
        next(it)
        it.close()
        self.assertTrue(cur.closed)
        # Closing closes the series as well; throwing GeneratorExit in closes
        # only the current iterator.
        series = Tracked([[1, 2], [3]])
        it = iter(CHAIN_FROM(iter(series)))
        next(it)
        it.close()
        self.assertTrue(series.closed)
        inner, series = Tracked([1, 2]), Tracked([])
        c = CHAIN_FROM(itertools.chain([iter(inner)], iter(series)))
        it = iter(c)
        next(it)
        with self.assertRaises(GeneratorExit):
            it.throw(GeneratorExit)
        self.assertTrue(inner.closed)
        self.assertFalse(series.closed)

    def test_zip_longest_releases_spent_sources(self):
        short = Tracked([1])
        zl = ZIP_LONGEST(iter(short), [1, 2, 3])
        it = iter(zl)
        next(it)
        next(it)
        ref = weakref.ref(short.gen)
        del short
        gc.collect()
        self.assertIsNone(ref())
        self.assertEqual(list(it), [(None, 3)])

    def test_compiled_and_async_consumers(self):
        double = double_fn()
        cases = [
            (lambda: lib.zip(lib.map(double, [1, 2]), "ab"), [(2, "a"), (4, "b")]),
            (lambda: lib.zip(async_items([1, 2, 3]), tail_pause("ab")), [(1, "a"), (2, "b")]),
            (lambda: ZIP_LONGEST(async_items([1, 2, 3]), tail_pause("ab")), [(1, "a"), (2, "b"), (3, None)]),
            (lambda: lib.chain(async_items([1]), [2], tail_pause([3])), [1, 2, 3]),
            (lambda: CHAIN_FROM(async_items([[1], async_items([2])])), [1, 2]),
            (lambda: lib.compress(async_items("abcd"), async_items([1, 0, 1])), ["a", "c"]),
            (lambda: lib.pairwise(async_items([1, 2, 3])), [(1, 2), (2, 3)]),
        ]
        for make, expected in cases:
            with self.subTest(src=make()):
                self.assertEqual(compiled_list_async(make()), expected)
                self.assertEqual(AsyncUseTest.collect(self, make()), expected)
        self.assertEqual(compiled_list(lib.pairwise(lib.map(double, [1, 2, 3]))), [(2, 4), (4, 6)])

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.zip(range(3), "abc")), repeat=2000)
        self.assertNoLeak(lambda: list(ZIP_LONGEST(range(3), "a")), repeat=2000)
        self.assertNoLeak(lambda: list(CHAIN_FROM([[1], [2]])), repeat=2000)
        double = double_fn()
        self.assertNoLeak(lambda: compiled_list(lib.zip(lib.map(double, [1, 2]), [1])), repeat=500)


class StatefulTest(LeakCheck, unittest.TestCase):
    def test_results_match_the_host(self):
        cases = [
            ("cycle-empty", lambda m: m.cycle([]), lambda: itertools.cycle([])),
            ("cycle", lambda m: m.cycle([1, 2]), lambda: itertools.cycle([1, 2])),
            ("cycle-one", lambda m: m.cycle([7]), lambda: itertools.cycle([7])),
            ("batched", lambda m: m.batched(range(5), 2), lambda: itertools.batched(range(5), 2)),
            ("batched-even", lambda m: m.batched(range(4), 2), lambda: itertools.batched(range(4), 2)),
            ("batched-empty", lambda m: m.batched([], 3), lambda: itertools.batched([], 3)),
            ("islice-step", lambda m: m.islice(range(10), 2, 8, 3), lambda: itertools.islice(range(10), 2, 8, 3)),
            ("islice-stop", lambda m: m.islice(itertools.count(), 3), lambda: itertools.islice(itertools.count(), 3)),
            ("islice-none", lambda m: m.islice(range(4), None), lambda: itertools.islice(range(4), None)),
            ("islice-start", lambda m: m.islice(itertools.count(), 5, None, 10),
             lambda: itertools.islice(itertools.count(), 5, None, 10)),
            ("islice-past-end", lambda m: m.islice(range(3), 5, 9), lambda: itertools.islice(range(3), 5, 9)),
        ]
        for label, ours, host in cases:
            with self.subTest(label):
                self.assertEqual(outcome(iter(ours(lib))), outcome(host()))
        for make, host in [(lambda s: lib.cycle(s), itertools.cycle),
                           (lambda s: lib.batched(s, 2), lambda s: itertools.batched(s, 2)),
                           (lambda s: lib.islice(s, 1, None), lambda s: itertools.islice(s, 1, None))]:
            for at in (0, 2):
                with self.subTest(make=make, at=at):
                    self.assertEqual(outcome(iter(make(failing_source([1, 2, 3], at)))),
                                     outcome(host(failing_source([1, 2, 3], at))))

    def test_consumption(self):
        src = Counted(range(10))
        self.assertEqual(list(lib.islice(src, 2)), [0, 1])
        self.assertEqual(src.taken, 2)
        src = Counted([1, 2, 3])
        c = iter(lib.cycle(src))
        self.assertEqual([next(c) for _ in range(7)], [1, 2, 3, 1, 2, 3, 1])
        self.assertEqual(src.taken, 3)
        src = Counted(range(5))
        b = lib.batched(src, 2)
        self.assertEqual(list(b), [(0, 1), (2, 3), (4,)])
        self.assertEqual(list(b), [])
        self.assertEqual(src.taken, 5)

    def test_islice_step_overflow_ends_after_the_current_item(self):
        self.assertEqual(list(lib.islice([1, 2, 3], 1, None, sys.maxsize)), [2])
        self.assertEqual(list(lib.islice([1, 2, 3, 4, 5], 1, 4, sys.maxsize)), [2])
        self.assertEqual(compiled_list_async(lib.islice(async_items([1, 2, 3]), 1, None, sys.maxsize)), [2])

    def test_compiled_and_async_consumers(self):
        double = double_fn()
        cases = [
            (lambda: lib.islice(lib.cycle(async_items([1, 2])), 5), [1, 2, 1, 2, 1]),
            (lambda: lib.batched(async_items(range(5)), 2), [(0, 1), (2, 3), (4,)]),
            (lambda: lib.batched(tail_pause(range(4)), 2), [(0, 1), (2, 3)]),
            (lambda: lib.islice(async_items(range(10)), 1, 8, 3), [1, 4, 7]),
            (lambda: lib.islice(lib.map(double, itertools.count()), 2, 6), [4, 6, 8, 10]),
            (lambda: lib.cycle(tail_pause([])), []),
        ]
        for make, expected in cases:
            with self.subTest(src=make()):
                self.assertEqual(compiled_list_async(make()), expected)
                self.assertEqual(AsyncUseTest.collect(self, make()), expected)

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.islice(lib.cycle([1, 2]), 5)), repeat=2000)
        self.assertNoLeak(lambda: list(lib.batched(range(5), 2)), repeat=2000)
        double = double_fn()
        self.assertNoLeak(lambda: compiled_list(lib.islice(lib.map(double, range(9)), 1, 7, 2)), repeat=500)


class CombiningMessageTest(unittest.TestCase):
    def test_construction_messages(self):
        cases = [
            (lambda: lib.zip(strict=True), TypeError, "zip takes no keyword arguments"),
            (lambda: lib.zip(*[()] * 65536), TypeError, "zip takes at most 65535 iterables"),
            (lambda: ZIP_LONGEST(foo=1), TypeError, "zip-longest takes only a fillvalue keyword argument"),
            (lambda: ZIP_LONGEST(fillvalue=1, foo=1), TypeError,
             "zip-longest takes only a fillvalue keyword argument"),
            (lambda: ZIP_LONGEST(*[()] * 65536), TypeError, "zip-longest takes at most 65535 iterables"),
            (lambda: lib.chain(x=1), TypeError, "chain takes no keyword arguments"),
            (lambda: lib.compress("a", [], x=1), TypeError, "compress takes no keyword arguments"),
            (lambda: lib.compress("a"), TypeError, "compress expected 2 arguments, got 1"),
            (lambda: lib.batched([], n=2), TypeError, "batched takes no keyword arguments"),
            (lambda: lib.batched([], 0), ValueError, "n must be at least one"),
            (lambda: lib.batched(5, -3), ValueError, "n must be at least one"),
            (lambda: lib.islice([], 1, x=1), TypeError, "islice takes no keyword arguments"),
            (lambda: lib.islice([]), TypeError, "islice expects 2 to 4 arguments: islice(iterable, stop) or "
             "islice(iterable, start, stop[, step])"),
            (lambda: lib.islice([], 1, 2, 3, 4), TypeError, "islice expects 2 to 4 arguments: "
             "islice(iterable, stop) or islice(iterable, start, stop[, step])"),
            (lambda: lib.islice([], -1), ValueError,
             "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize."),
            (lambda: lib.islice([], "a"), ValueError,
             "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize."),
            (lambda: lib.islice([], -1, 2), ValueError,
             "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize."),
            (lambda: lib.islice([], 2 ** 70, 2), ValueError,
             "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize."),
            (lambda: lib.islice([], 1, 2, 0), ValueError, "Step for islice() must be a positive integer or None."),
            (lambda: lib.cycle([], []), TypeError, "cycle expected 1 argument, got 2"),
            (lambda: lib.pairwise(x=1), TypeError, "pairwise takes no keyword arguments"),
        ]
        for make, exc, message in cases:
            with self.subTest(message):
                with self.assertRaises(exc) as cm:
                    make()
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(OverflowError):
            lib.batched([], 2 ** 70)

    def test_registration(self):
        names = [("QelMap", "map"), ("QelFilter", "filter"), ("QelFilterFalse", "filterfalse"),
                 ("QelZip", "zip"), ("QelZipLongest", "zip-longest"), ("QelChain", "chain"),
                 ("QelCompress", "compress"), ("QelCycle", "cycle"), ("QelAccumulate", "accumulate"),
                 ("QelBatched", "batched"), ("QelDropWhile", "dropwhile"), ("QelTakeWhile", "takewhile"),
                 ("QelStarMap", "starmap"), ("QelISlice", "islice"), ("QelPairwise", "pairwise")]
        for cls, alias in names:
            with self.subTest(alias):
                self.assertIs(getattr(lib, cls), getattr(lib, alias))
                self.assertEqual(getattr(lib, alias).__name__, alias)
        self.assertEqual(CHAIN_FROM.__name__, "chain-from-iterable")
        self.assertIs(type(CHAIN_FROM([])), lib.chain)
        obj = ZIP_LONGEST()
        self.assertEqual(repr(obj), "<qelvani zip-longest object at %#x>" % id(obj))


class StatefulCollectionTest(unittest.TestCase):
    def test_cycles_through_state_are_collected(self):
        class Node:
            pass
        makers = [
            lambda n: lib.cycle([n]),
            lambda n: lib.pairwise([n, n, n]),
            lambda n: ZIP_LONGEST([1, 2], [], fillvalue=n),
            lambda n: lib.chain([1], [n]),
            lambda n: lib.zip([n, n], [1, 2]),
            lambda n: lib.batched([n, n, n], 2),
        ]
        for make in makers:
            with self.subTest(make=make):
                n = Node()
                n.t = make(n)
                next(iter(n.t))
                ref = weakref.ref(n)
                del n
                gc.collect()
                self.assertIsNone(ref())


class ReentrancyTest(LeakCheck, unittest.TestCase):
    """Host code run by a source on the direct path steps the same transform
    again through another Iterator."""

    @staticmethod
    def source_freed_during_its_next(make, wrap):
        """Builds make(map(f, [1, 2, 3])) where f, on its first call, drains
        the transform through another Iterator (ending the map), then answers
        whether the map's callable was still alive when f returned, with what
        the inner and the outer consumer got."""
        state = {"depth": 0}

        def body(x):
            state["depth"] += 1
            if state["depth"] == 1:
                state["inner"] = list(itertools.islice(iter(t), 10))
                state["alive"] = ref() is not None
            return wrap(x)
        fn = functools.partial(body)
        ref = weakref.ref(fn)
        src = map(fn, [1, 2, 3])
        del fn
        t = make(src)
        del src
        outer = list(itertools.islice(iter(t), 10))
        return state["alive"], state["inner"], outer

    def test_a_source_released_by_a_nested_step_outlives_its_own_next(self):
        # The nested step ends the source and releases it (cycle starts its
        # replay, chain moves on, zip-longest spends the slot) while the
        # source's next is still running below it.
        cases = [
            ("cycle", lib.cycle, lambda x: x,
             [2, 3, 2, 3, 2, 3, 2, 3, 2, 3], [1, 2, 3, 1, 2, 3, 1, 2, 3, 1]),
            ("chain", lambda s: lib.chain(s, [9]), lambda x: x, [2, 3, 9], [1]),
            ("chain-from-iterable", CHAIN_FROM, lambda x: [x], [2, 3], [1]),
            ("zip-longest", lambda s: ZIP_LONGEST(s, [7, 8, 9, 10]), lambda x: x,
             [(2, 7), (3, 8), (None, 9), (None, 10)], [(1, None)]),
        ]
        for name, make, wrap, inner, outer in cases:
            with self.subTest(name):
                self.assertEqual(self.source_freed_during_its_next(make, wrap), (True, inner, outer))

    def test_zip_longest_spends_a_source_once(self):
        # The nested step spends source 0 and takes one row; the outer fetch
        # then sees the same source end (the callable's StopIteration ends
        # the map): the other source is still live and keeps giving rows.
        state = {"depth": 0}

        def body(x):
            state["depth"] += 1
            if state["depth"] == 1:
                state["inner"] = next(iter(z))
                raise StopIteration
            return x
        z = ZIP_LONGEST(map(body, [1]), [7, 8, 9], fillvalue=0)
        self.assertEqual(list(z), [(0, 8), (0, 9)])
        self.assertEqual(state["inner"], (0, 7))

    def test_pairwise_pairs_the_item_held_when_the_step_began(self):
        class Source:
            def __init__(self, reenter):
                self.n = 0
                self.reenter = reenter

            def __iter__(self):
                return self

            def __next__(self):
                self.n += 1
                if self.n == 2:
                    self.inner = next(iter(self.reenter()))
                if self.n > 5:
                    raise StopIteration
                return self.n
        got = {}
        for name, make in (("ours", lib.pairwise), ("host", itertools.pairwise)):
            src = Source(lambda: p)
            p = make(src)
            got[name] = (list(p), src.inner)
        self.assertEqual(got["ours"], got["host"])
        self.assertEqual(got["ours"], ([(1, 3), (3, 4), (4, 5)], (1, 3)))

    def test_pairwise_keeps_no_item_a_nested_first_step_held(self):
        # The source's first next steps the pairwise again, which fetches
        # two items and holds the second; the outer step then holds the item
        # it got, as the host does, and the replaced one is released.
        class Item:
            def __init__(self, n):
                self.n = n

            def __repr__(self):
                return "Item(%d)" % self.n

        class Source:
            def __init__(self, reenter):
                self.n = 0
                self.made = []
                self.reenter = reenter

            def __iter__(self):
                return self

            def __next__(self):
                self.n += 1
                if self.n > 5:
                    raise StopIteration
                item = Item(self.n)
                self.made.append(weakref.ref(item))
                if self.n == 1:
                    self.inner = repr(next(iter(self.reenter())))
                return item
        got = {}
        for name, make in (("ours", lib.pairwise), ("host", itertools.pairwise)):
            src = Source(lambda: p)
            p = make(src)
            got[name] = repr((list(p), src.inner))
            del p
            gc.collect()
            self.assertEqual([r() for r in src.made], [None] * 5, name)
        self.assertEqual(got["ours"], got["host"])

    def test_a_step_a_plain_callable_left_waiting_keeps_the_transform(self):
        # The callable starts a step of the same filter under a compiled
        # consumer, which waits on its own verdict; the outer step, whose
        # verdict is also an awaitable, cannot install a second step frame.
        class Pause:
            def __await__(self):
                yield "paused"
                return True
        state = {}

        def pred(x):
            if x == 1:
                state["coro"] = expression(LOOP_ROWS, LOOP_SPEC, src=f)()
                state["sent"] = state["coro"].send(None)
                return Pause()
            return Pause() if x == 2 else x % 2
        f = lib.filter(pred, [1, 2, 3, 4, 5])
        with self.assertRaisesRegex(RuntimeError, "^filter is already being iterated$"):
            next(iter(f))
        self.assertEqual(state["sent"], "paused")
        with self.assertRaises(StopIteration) as done:
            state["coro"].send(None)
        self.assertEqual(done.exception.value, [2, 3, 5])

    def test_chain_keeps_no_iterator_a_nested_step_acquired(self):
        # The series' next steps the chain again, which takes the following
        # iterable and starts on it; the outer step then acquires the
        # iterable it got. The nested step's iterator must not be leaked.
        kept = [5, 6]

        class Series:
            def __init__(self):
                self.n = 0

            def __iter__(self):
                return self

            def __next__(self):
                self.n += 1
                if self.n == 1:
                    self.inner = next(iter(c))
                    return [2]
                if self.n == 2:
                    return kept
                raise StopIteration
        base = sys.getrefcount(kept)
        series = Series()
        c = CHAIN_FROM(series)
        list(c)
        self.assertEqual(series.inner, 5)
        del c, series
        gc.collect()
        self.assertEqual(sys.getrefcount(kept), base)


class BenchTest(unittest.TestCase):
    def test_quick_run_reports_a_ratio_for_every_program(self):
        proc = run_python("import runpy, sys; sys.argv = ['transforms.py', '--quick']; "
                          "runpy.run_path(%r, run_name='__main__')"
                          % os.path.join(REPO, "bench", "transforms.py"))
        lines = proc.stdout.strip().splitlines()[1:]
        self.assertEqual(len(lines), 8, proc.stdout)
        for line in lines:
            self.assertNotIn("differ", line)
            float(line.split()[-1])


if __name__ == "__main__":
    unittest.main()
