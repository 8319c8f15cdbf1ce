"""A transform's step that fetches from a map of a compiled function calls
the function itself, its frame right above the fetching frame, instead of
stepping the map through an iteration node; a fetch from an islice that is
to emit its next item fetches from the islice's source and counts the item
on its way; a fetch from a filter whose step needs a frame runs the
filter's steps on the fetching frame. Results, errors, awaitable results, the map's and the islice's
state afterwards and a fetch dropped while it waits match their own steps;
a map, islice or filter that cannot be stepped so (a source that needs the
evaluator, skipping, busy, exhausted) is stepped as before."""

import gc
import itertools
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function
from tests.support import LeakCheck
from tests.test_transform import (LOOP_ROWS, LOOP_SPEC, Boom, async_items, compiled_list, compiled_list_async,
                                  double_fn)


def calling(fn):
    """A compiled function of one argument returning fn's result on it."""
    return function([(O.CONST, fn), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], params=("x",))


def odd(x):
    return x % 2


def raising_at(value, exc=Boom):
    def fn(x):
        if x == value:
            raise exc("failed on %r" % (x,))
        return x * 2
    return fn


async def now(x):
    return x * 2


class Pause:
    """An awaitable that suspends its awaiter once, then gives 1."""
    def __await__(self):
        yield "paused"
        return 1


def pausing_identity():
    """(lambda (x) (await (Pause)) x): a compiled function that waits once."""
    return function([(O.CONST, Pause()), (O.AWAIT, 1), (O.POP, 1), (O.FAST, 0), (O.RETURN, 1)], params=("x",))


# name: (outer transform over a source, the host's counterpart)
OUTERS = {
    "filter": (lambda s: lib.filter(calling(odd), s), lambda s: filter(odd, s)),
    "filter plain": (lambda s: lib.filter(odd, s), lambda s: filter(odd, s)),
    "islice": (lambda s: lib.islice(lib.filter(calling(odd), s), 1, None, 2),
               lambda s: itertools.islice(filter(odd, s), 1, None, 2)),
    "accumulate": (lambda s: lib.accumulate(s, function([(O.FAST, 1), (O.RETURN, 1)], params=("a", "b"))),
                   lambda s: itertools.accumulate(s, lambda a, b: b)),
    "zip": (lambda s: lib.zip(s, lib.filter(calling(odd), range(100))),
            lambda s: zip(s, filter(odd, range(100)))),
    "chain": (lambda s: lib.filter(calling(odd), lib.chain([1], s, [3])),
              lambda s: filter(odd, itertools.chain([1], s, [3]))),
}


class FetchThroughMapTest(LeakCheck, unittest.TestCase):
    def test_against_the_host(self):
        items = [1, 2, 3, 5, 8, 13]
        for name, (outer, host) in OUTERS.items():
            expected = list(host(map(lambda x: x * 2 + 1, items)))
            for consume in (compiled_list, compiled_list_async, list):
                with self.subTest(name, consume=consume):
                    m = lib.map(calling(lambda x: x * 2 + 1), iter(items))
                    self.assertEqual(consume(outer(m)), expected)
                    # The map is idle and exhausted after the fetches.
                    self.assertEqual(list(m), [])

    def test_errors_at_the_first_and_a_later_item(self):
        for at in (1, 3):
            for exc in (Boom, ValueError):
                with self.subTest(at=at, exc=exc):
                    m = lib.map(calling(raising_at(at, exc)), iter([1, 2, 3, 4]))
                    with self.assertRaises(exc):
                        compiled_list(lib.filter(calling(bool), m))
                    # As the host's map, the map goes on after its callable
                    # failed.
                    self.assertEqual(list(m), [x * 2 for x in [1, 2, 3, 4] if x > at])

    def test_a_stop_iteration_from_the_function(self):
        m = lib.map(calling(raising_at(2, StopIteration)), iter([0, 1, 2, 3, 4]))
        self.assertEqual(compiled_list(lib.filter(calling(bool), m)), [2])
        self.assertEqual(list(m), [6, 8])

    def test_awaitable_results(self):
        # The function returns a coroutine; the fetching step receives it
        # awaited, as the map's own step gives it.
        m = lib.map(calling(now), iter([1, 2, 3]))
        self.assertEqual(compiled_list_async(lib.filter(calling(bool), m)), [2, 4, 6])
        self.assertEqual(compiled_list(lib.islice(lib.map(calling(now), [1, 2, 3]), 2)), [2, 4])

    def test_maps_stepped_as_before(self):
        double = double_fn()
        cases = {
            "async source": (lambda: lib.filter(calling(bool), lib.map(double, async_items([0, 1, 2]))), [2, 4]),
            "map of a map": (lambda: lib.filter(calling(bool), lib.map(double, lib.map(now, [0, 1, 2]))),
                             [4, 8]),
            "host callable": (lambda: lib.filter(calling(bool), lib.map(now, [0, 1, 2])), [2, 4]),
        }
        for name, (make, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(compiled_list_async(make()), expected)
        # An exhausted map answers the fetch with its end.
        m = lib.map(double, [1])
        self.assertEqual(list(m), [2])
        self.assertEqual(compiled_list(lib.filter(calling(bool), m)), [])

    def test_a_busy_map_is_refused(self):
        # The function steps its own map while the fetch's call is under way.
        holder = []

        def peek(x):
            try:
                next(holder[0])
            except RuntimeError as exc:
                holder.append(str(exc))
            return x
        m = lib.map(calling(peek), [1, 2])
        holder.append(iter(m))
        self.assertEqual(compiled_list(lib.filter(calling(bool), m)), [1, 2])
        self.assertEqual(holder[1:], ["map is already being iterated"] * 2)

    def test_a_fetch_dropped_while_the_function_waits(self):
        waits = pausing_identity()
        first = float("7.5")
        base = sys.getrefcount(first)
        src = (first, 8.5, 9.5)
        m = lib.map(waits, iter(src))
        f = lib.filter(calling(bool), m)
        coro = expression(LOOP_ROWS, LOOP_SPEC, src=f)()
        self.assertEqual(coro.send(None), "paused")
        before = sys.getrefcount(m)
        del coro
        gc.collect()
        # The relay let go of the map, which is idle again, and nothing holds
        # the argument of the dropped call but the source's tuple.
        self.assertEqual(sys.getrefcount(m), before - 1)
        self.assertEqual(sys.getrefcount(first), base + 1)
        self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=f)()), [8.5, 9.5])
        self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=lib.map(waits, [1]))()), [1])
        del f, m, src
        gc.collect()
        self.assertEqual(sys.getrefcount(first), base)

        def drop():
            m = lib.map(waits, [1, 2])
            coro = expression(LOOP_ROWS, LOOP_SPEC, src=lib.filter(calling(bool), m))()
            coro.send(None)
            coro.close()
        self.assertNoLeak(drop, repeat=500)

    def test_a_consumer_closed_or_thrown_into_while_the_call_waits(self):
        # The map and the islice between come out idle, and the rest of the
        # items follow at their next steps.
        waits = pausing_identity()
        shapes = {"map": (lambda m: m, [2, 3, 4]), "islice": (lambda m: lib.islice(m, None), [2, 3, 4]),
                  "skipping islice": (lambda m: lib.islice(m, 1, None), [3, 4])}
        for how in ("close", "throw", "drop"):
            for shape, (make, rest) in shapes.items():
                with self.subTest(how, shape=shape):
                    m = lib.map(waits, iter((1, 2, 3, 4)))
                    t = make(m)
                    coro = expression(LOOP_ROWS, LOOP_SPEC, src=lib.filter(calling(bool), t))()
                    self.assertEqual(coro.send(None), "paused")
                    if how == "close":
                        coro.close()
                    elif how == "throw":
                        with self.assertRaises(Boom):
                            coro.throw(Boom("thrown"))
                    del coro
                    gc.collect()
                    self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=t)()), rest)

    def test_a_dropped_fetch_in_a_reference_cycle_is_collected(self):
        # The consumer waits inside the map's call and is reachable only
        # through a cycle running through the map's source: the collector
        # sees the relay's hold on the map, and takes it all.
        class Marker:
            pass
        waits = pausing_identity()
        for shape in ("map", "islice"):
            with self.subTest(shape):
                holder = [Marker()]

                def src(holder=holder):
                    yield from (1, 2)
                m = lib.map(waits, src())
                t = lib.islice(m, None) if shape == "islice" else m
                coro = expression(LOOP_ROWS, LOOP_SPEC, src=lib.filter(calling(bool), t))()
                self.assertEqual(coro.send(None), "paused")
                holder.append(coro)
                marker = weakref.ref(holder[0])
                del holder, coro, m, t, src
                gc.collect()
                self.assertIsNone(marker())

    def test_a_capture_names_the_fetching_frame(self):
        # A shift in the map's function cannot capture across the fetching
        # transform's frame, which keeps that transform's step name.
        shifting = function([(O.PUSH_SHIFT, 1), (O.POP, 1), (O.CONST, 99), (O.POP_SHIFT, None), (O.RETURN, 1)],
                            params=("x",))
        rows = [(O.PUSH_PROMPT, 1), *LOOP_ROWS[:-1], (O.POP_PROMPT, None), (O.RETURN, 1)]
        cases = {
            "filter-step": lambda: lib.filter(calling(bool), lib.map(shifting, [1, 2])),
            "islice-step": lambda: lib.filter(calling(bool), lib.islice(lib.map(shifting, [1, 2]), None)),
            "accumulate-step": lambda: lib.accumulate(lib.map(shifting, [1, 2]), calling(len)),
        }
        for name, make in cases.items():
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as cm:
                    drive(expression(rows, LOOP_SPEC, src=make())())
                self.assertEqual(str(cm.exception), "cannot capture a continuation across native frame '%s'" % name)

    def test_no_leaks(self):
        inc = calling(lambda x: x + 1)
        self.assertNoLeak(lambda: compiled_list(lib.filter(calling(odd), lib.map(inc, range(20)))), repeat=500)
        self.assertNoLeak(lambda: compiled_list(lib.islice(lib.map(calling(now), range(5)), 3)), repeat=500)

        def failing():
            with self.assertRaises(Boom):
                compiled_list(lib.filter(calling(bool), lib.map(calling(raising_at(2)), [1, 2, 3])))
        self.assertNoLeak(failing, repeat=500)


class FetchThroughISliceTest(LeakCheck, unittest.TestCase):
    def test_against_the_host(self):
        # An islice over sources that need the evaluator, fetched by the
        # steps of a filter and of an accumulate.
        double = double_fn()
        shapes = [(None,), (2,), (1, None), (1, 5, 2), (0, None, 3), (4, 4)]
        sources = {
            "map of a compiled fn": (lambda: lib.map(calling(lambda x: x * 3), range(12)), range(0, 36, 3)),
            "map of a coroutine fn": (lambda: lib.map(now, range(12)), range(0, 24, 2)),
            "async": (lambda: async_items(range(12)), range(12)),
            "filter": (lambda: lib.filter(calling(odd), range(12)), range(1, 12, 2)),
        }
        for name, (make, items) in sources.items():
            for shape in shapes:
                expected = list(itertools.islice(map(lambda x: x * 2, items), *shape))
                with self.subTest(name, shape=shape):
                    s = lib.islice(make(), *shape)
                    self.assertEqual(compiled_list_async(lib.map(double, lib.filter(calling(bool), s))),
                                     [x for x in expected if x])
                    self.assertEqual(list(s), [])
                    acc = lib.accumulate(lib.islice(make(), *shape), function([(O.FAST, 1), (O.RETURN, 1)],
                                                                               params=("a", "b")))
                    self.assertEqual(compiled_list_async(acc), list(itertools.islice(items, *shape)))

    def test_the_islice_state_after_ends_and_errors(self):
        # The end of the source ends the islice; an error leaves its count as
        # it was, and the islice goes on with the next item.
        s = lib.islice(lib.map(calling(lambda x: x), iter([1, 2])), 5)
        self.assertEqual(compiled_list(lib.filter(calling(bool), s)), [1, 2])
        self.assertEqual(list(s), [])
        s = lib.islice(lib.map(calling(raising_at(2)), iter(range(6))), 1, 4)
        with self.assertRaises(Boom):
            compiled_list(lib.filter(calling(bool), s))
        self.assertEqual(list(s), [6, 8])
        # At its stop the islice takes nothing more from its source.
        src = iter(range(10))
        s = lib.islice(lib.map(calling(lambda x: x), src), 3)
        self.assertEqual(compiled_list(lib.filter(calling(lambda x: True), s)), [0, 1, 2])
        self.assertEqual(next(src), 3)

    def test_the_end_of_the_source_leaves_the_islice_open(self):
        # As with the islice's own step, the end its source gave is handed on
        # and the islice asks its source again at the next step.
        class Gappy:
            def __init__(self):
                self.items = [1, 2, None, 3]

            def __aiter__(self):
                return self

            async def __anext__(self):
                if not self.items:
                    raise StopAsyncIteration
                x = self.items.pop(0)
                if x is None:
                    raise StopAsyncIteration
                return x
        s = lib.islice(Gappy(), 10)
        self.assertEqual(compiled_list_async(lib.filter(calling(bool), s)), [1, 2])
        self.assertEqual(compiled_list_async(lib.filter(calling(bool), s)), [3])

    def test_a_busy_islice_is_refused(self):
        holder = []

        def peek(x):
            try:
                next(holder[0])
            except RuntimeError as exc:
                holder.append(str(exc))
            return x
        s = lib.islice(lib.map(calling(peek), [1, 2]), None)
        holder.append(iter(s))
        self.assertEqual(compiled_list(lib.filter(calling(bool), s)), [1, 2])
        self.assertEqual(holder[1:], ["islice is already being iterated"] * 2)

    def test_a_fetch_dropped_while_the_source_waits(self):
        waits = pausing_identity()
        for through in ("map", "async"):
            with self.subTest(through):
                async def paused(items):
                    for x in items:
                        await Pause()
                        yield x
                src = lib.map(waits, iter([1, 2, 3])) if through == "map" else paused([1, 2, 3])
                s = lib.islice(src, None)
                f = lib.filter(calling(bool), s)
                coro = expression(LOOP_ROWS, LOOP_SPEC, src=f)()
                self.assertEqual(coro.send(None), "paused")
                before = sys.getrefcount(s)
                del coro
                gc.collect()
                self.assertEqual(sys.getrefcount(s), before - 1)
                if through == "map":
                    self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=f)()), [2, 3])

        def drop():
            s = lib.islice(lib.map(waits, [1, 2]), 1, None)
            coro = expression(LOOP_ROWS, LOOP_SPEC, src=lib.filter(calling(bool), s))()
            coro.send(None)
            coro.close()
        self.assertNoLeak(drop, repeat=500)

    def test_no_leaks(self):
        inc = calling(lambda x: x + 1)
        self.assertNoLeak(lambda: compiled_list(lib.filter(calling(odd), lib.islice(lib.map(inc, range(20)), 2, 15))),
                          repeat=500)
        self.assertNoLeak(lambda: compiled_list_async(lib.filter(calling(bool), lib.islice(async_items(range(4)), 3))),
                          repeat=200)

        def failing():
            with self.assertRaises(Boom):
                compiled_list(lib.filter(calling(bool), lib.islice(lib.map(calling(raising_at(2)), [1, 2, 3]), 5)))
        self.assertNoLeak(failing, repeat=500)


class FetchThroughFilterTest(LeakCheck, unittest.TestCase):
    # name: (a filter over a source, the host's counterpart)
    FILTERS = {
        "compiled predicate": (lambda s: lib.filter(calling(odd), s), lambda s: filter(odd, s)),
        "filterfalse": (lambda s: lib.filterfalse(calling(odd), s), lambda s: itertools.filterfalse(odd, s)),
        "awaitable verdicts": (lambda s: lib.filter(calling(lambda x: now(x % 2)), s), lambda s: filter(odd, s)),
        "host predicate, source with a frame": (lambda s: lib.filter(odd, lib.map(calling(lambda x: x), s)),
                                               lambda s: filter(odd, s)),
        "no predicate, source with a frame": (lambda s: lib.filter(None, lib.map(calling(odd), s)),
                                              lambda s: filter(None, map(odd, s))),
    }
    # name: (a transform fetching from t, the host's counterpart)
    FETCHERS = {
        "islice": (lambda t: lib.islice(t, 1, None), lambda t: itertools.islice(t, 1, None)),
        "accumulate": (lambda t: lib.accumulate(t, function([(O.FAST, 1), (O.RETURN, 1)], params=("a", "b"))),
                       lambda t: t),
        "zip": (lambda t: lib.zip(t, "abcdefgh"), lambda t: zip(t, "abcdefgh")),
        "filter": (lambda t: lib.filter(calling(bool), t), lambda t: filter(bool, t)),
    }

    def test_against_the_host(self):
        items = [1, 2, 3, 5, 8, 13, 21, 34, 0, 7]
        for fname, (ours_f, host_f) in self.FILTERS.items():
            for oname, (ours_o, host_o) in self.FETCHERS.items():
                expected = list(host_o(host_f(iter(items))))
                for consume in (compiled_list, compiled_list_async):
                    with self.subTest(fname, fetcher=oname, consume=consume):
                        f = ours_f(iter(items))
                        self.assertEqual(consume(ours_o(f)), expected)
                        self.assertEqual(list(f), [])

    def test_errors_and_ends_from_the_predicate(self):
        for at in (1, 3):
            with self.subTest(at=at):
                f = lib.filter(calling(raising_at(at)), iter([1, 2, 3, 4]))
                with self.assertRaises(Boom):
                    compiled_list(lib.islice(f, None))
                # The filter goes on with the next item, as the host's does.
                self.assertEqual(list(f), [x for x in [1, 2, 3, 4] if x > at])

        class Falsy:
            def __bool__(self):
                raise Boom("no truth")
        f = lib.filter(calling(lambda x: Falsy() if x == 2 else x), iter([1, 2, 3]))
        with self.assertRaises(Boom):
            compiled_list(lib.islice(f, None))
        self.assertEqual(list(f), [3])
        f = lib.filter(calling(raising_at(2, StopIteration)), iter([1, 2, 3]))
        self.assertEqual(compiled_list(lib.islice(f, None)), [1])
        self.assertEqual(list(f), [3])

    def test_a_busy_filter_is_refused(self):
        holder = []

        def peek(x):
            try:
                next(holder[0])
            except RuntimeError as exc:
                holder.append(str(exc))
            return x
        f = lib.filter(calling(peek), [1, 2])
        holder.append(iter(f))
        self.assertEqual(compiled_list(lib.islice(f, None)), [1, 2])
        self.assertEqual(holder[1:], ["filter is already being iterated"] * 2)

    def test_a_consumer_closed_thrown_into_or_dropped_while_the_predicate_waits(self):
        waits = pausing_identity()
        for how in ("close", "throw", "drop"):
            for fetcher in ("islice", "accumulate"):
                with self.subTest(how, fetcher=fetcher):
                    first = float("0.25")
                    base = sys.getrefcount(first)
                    f = lib.filter(waits, iter((first, 2, 3)))
                    outer = self.FETCHERS[fetcher][0](f) if fetcher == "accumulate" else lib.islice(f, None)
                    coro = expression(LOOP_ROWS, LOOP_SPEC, src=outer)()
                    self.assertEqual(coro.send(None), "paused")
                    if how == "close":
                        coro.close()
                    elif how == "throw":
                        with self.assertRaises(Boom):
                            coro.throw(Boom("thrown"))
                    del coro
                    gc.collect()
                    # The filter and the fetching transform are idle, and
                    # nothing but the source's tuple holds the dropped item.
                    self.assertEqual(sys.getrefcount(first), base + 1)
                    self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=f)()), [2, 3])
                    del f, outer

    def test_the_dropped_item_steps_the_filter_as_it_goes(self):
        # The item waiting for its verdict when the consumer is dropped is
        # released last: host code its release runs steps the filter, which
        # is idle and no longer stepped in place for the fetching islice.
        seen, holder = [], []

        class Noisy:
            def __del__(self):
                try:
                    seen.append(next(holder[0]))
                except BaseException as exc:
                    seen.append(type(exc))

        def src():
            yield Noisy()
            yield 2
            yield 3
        pred = calling(lambda x: Pause() if isinstance(x, Noisy) else True)
        for how in ("close", "drop"):
            with self.subTest(how):
                seen.clear()
                f = lib.filter(pred, src())
                holder[:] = [iter(f)]
                outer = lib.islice(f, None)
                coro = expression(LOOP_ROWS, LOOP_SPEC, src=outer)()
                self.assertEqual(coro.send(None), "paused")
                if how == "close":
                    coro.close()
                del coro
                gc.collect()
                self.assertEqual(seen, [2])
                self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=f)()), [3])
                self.assertEqual(list(outer), [])
                holder.clear()

    def test_a_dropped_fetch_in_a_reference_cycle_is_collected(self):
        class Marker:
            pass
        waits = pausing_identity()
        holder = [Marker()]

        def src(holder=holder):
            yield from (1, 2)
        coro = expression(LOOP_ROWS, LOOP_SPEC, src=lib.islice(lib.filter(waits, src()), None))()
        self.assertEqual(coro.send(None), "paused")
        holder.append(coro)
        marker = weakref.ref(holder[0])
        del holder, coro, src
        gc.collect()
        self.assertIsNone(marker())

    def test_a_capture_names_the_filter_step(self):
        shifting = function([(O.PUSH_SHIFT, 1), (O.POP, 1), (O.CONST, 99), (O.POP_SHIFT, None), (O.RETURN, 1)],
                            params=("x",))
        rows = [(O.PUSH_PROMPT, 1), *LOOP_ROWS[:-1], (O.POP_PROMPT, None), (O.RETURN, 1)]
        for make in (lambda: lib.islice(lib.filter(shifting, [1, 2]), None),
                     lambda: lib.accumulate(lib.filter(shifting, [1, 2]), calling(len))):
            with self.assertRaises(RuntimeError) as cm:
                drive(expression(rows, LOOP_SPEC, src=make())())
            self.assertEqual(str(cm.exception), "cannot capture a continuation across native frame 'filter-step'")

    def test_no_leaks(self):
        inc = calling(lambda x: x + 1)
        self.assertNoLeak(lambda: compiled_list(lib.islice(lib.filter(calling(odd), lib.map(inc, range(20))), 3, 8)),
                          repeat=500)
        self.assertNoLeak(lambda: compiled_list_async(lib.islice(lib.filter(calling(lambda x: now(x)), range(6)), 9)),
                          repeat=200)

        def failing():
            with self.assertRaises(Boom):
                compiled_list(lib.islice(lib.filter(calling(raising_at(2)), [1, 2, 3]), 5))
        self.assertNoLeak(failing, repeat=500)


if __name__ == "__main__":
    unittest.main()
