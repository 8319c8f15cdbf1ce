"""The in-place pulls of dropwhile, takewhile, compress, pairwise, cycle,
batched and zip-longest:
results, errors and laziness match itertools whether the transform is
stepped by host code, by a compiled for-each or under asyncio, at the top or
as another transform's source; a predicate that returns an awaitable or
installs frames, or a source that needs the evaluator, falls back to the
transform's frame with nothing lost; a step dropped while it waits keeps
nothing."""

import asyncio
import gc
import itertools
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function
from tests.support import LeakCheck, Mortal, cycle_is_collected
from tests.test_transform import (LOOP_ROWS, LOOP_SPEC, Counted, async_items, compiled_list,
                                  compiled_list_async, failing_callable, failing_source, outcome, Boom)


def inc(x):
    return x + 1


async def now(x):
    return x


def small(x):
    return x < 3


async def small_later(x):
    return x < 3


def small_fn():
    """A compiled predicate: (lambda (x) (small x))."""
    return function([(O.CONST, small), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], params=("x",))


class Hiccup:
    """An iterator over items that raises Boom once instead of the item at
    index at and then goes on with the items after it, so what a transform
    does after an error of its source shows."""

    def __init__(self, items, at):
        self.items, self.at, self.i = list(items), at, 0

    def __iter__(self):
        return self

    def step(self):
        i = self.i
        if i >= len(self.items):
            return StopIteration
        self.i += 1
        if i == self.at:
            raise Boom("source failed at %d" % i)
        return self.items[i]

    def __next__(self):
        x = self.step()
        if x is StopIteration:
            raise StopIteration
        return x


class AsyncHiccup(Hiccup):
    """Hiccup as an async iterator that waits before each step, so a
    transform over it steps it from its frame."""

    def __aiter__(self):
        return self

    async def __anext__(self):
        await asyncio.sleep(0)
        x = self.step()
        if x is StopIteration:
            raise StopAsyncIteration
        return x


def events(it, limit=40):
    """What an iterator gives, its errors included: items, (type, message)
    for each error and "end" for each end, up to two ends in a row."""
    out = []
    for _ in range(limit):
        try:
            out.append(next(it))
        except StopIteration:
            out.append("end")
            if out[-2:] == ["end", "end"]:
                break
        except Exception as exc:
            out.append((type(exc), str(exc)))
    return out


def async_events(ait, limit=40):
    """events() of an async iterator stepped under asyncio."""
    async def main():
        out = []
        for _ in range(limit):
            try:
                out.append(await ait.__anext__())
            except StopAsyncIteration:
                out.append("end")
                if out[-2:] == ["end", "end"]:
                    break
            except Exception as exc:
                out.append((type(exc), str(exc)))
        return out
    return asyncio.run(main())


_NOTHING = object()


class GoingOn:
    """Models of pairwise, batched and zip-longest that go on after an error
    of a source, as ours do: the error ends that step only, and the next step
    goes on with the same sources (the host's are done after one). pairwise
    keeps the item it holds, batched and zip-longest lose the batch or row
    being filled."""

    class pairwise:
        def __init__(self, src):
            self.it, self.held, self.done = iter(src), _NOTHING, False

        def __iter__(self):
            return self

        def __next__(self):
            if self.done:
                raise StopIteration
            try:
                if self.held is _NOTHING:
                    self.held = next(self.it)
                x = next(self.it)
            except StopIteration:
                self.done, self.held = True, _NOTHING
                raise
            pair, self.held = (self.held, x), x
            return pair

    class batched:
        def __init__(self, src, n):
            self.it, self.n, self.done = iter(src), n, False

        def __iter__(self):
            return self

        def __next__(self):
            if self.done:
                raise StopIteration
            batch = []
            while len(batch) < self.n:
                try:
                    batch.append(next(self.it))
                except StopIteration:
                    self.done = True
                    if batch:
                        return tuple(batch)
                    raise
            return tuple(batch)

    class zip_longest:
        def __init__(self, *srcs, fillvalue=None):
            self.its, self.fill = [iter(s) for s in srcs], fillvalue
            self.live = len(self.its)

        def __iter__(self):
            return self

        def __next__(self):
            if not self.live:
                raise StopIteration
            row = []
            for i, it in enumerate(self.its):
                if it is None:
                    row.append(self.fill)
                    continue
                try:
                    row.append(next(it))
                except StopIteration:
                    self.its[i] = None
                    self.live -= 1
                    if not self.live:
                        raise
                    row.append(self.fill)
            return tuple(row)


def all_transforms():
    """cases() and the other transforms but islice, each as (ours, the
    expected) over a source, for what follows an error of the source. The
    host's islice is done after such an error, while ours goes on with its
    counters kept: cycle is compared bare, not through an islice (events()
    bounds it). pairwise, batched and zip-longest go on as GoingOn models."""
    table = dict(cases())
    table.update({
        "pairwise": (lib.pairwise, GoingOn.pairwise),
        "batched": (lambda s: lib.batched(s, 4), lambda s: GoingOn.batched(s, 4)),
        "zip-longest": (lambda s: ZIP_LONGEST(s, "abc", fillvalue="-"),
                        lambda s: GoingOn.zip_longest(s, "abc", fillvalue="-")),
        "zip-longest first": (lambda s: ZIP_LONGEST(range(3), s), lambda s: GoingOn.zip_longest(range(3), s)),
        "cycle": (lib.cycle, itertools.cycle),
        "map": (lambda s: lib.map(inc, s), lambda s: map(inc, s)),
        "filter": (lambda s: lib.filter(small, s), lambda s: filter(small, s)),
        "filterfalse": (lambda s: lib.filterfalse(small, s), lambda s: itertools.filterfalse(small, s)),
        "starmap": (lambda s: lib.starmap(inc, lib.zip(s)), lambda s: itertools.starmap(inc, zip(s))),
        "accumulate": (lambda s: lib.accumulate(s), lambda s: itertools.accumulate(s)),
        "chain": (lambda s: lib.chain([9], s, [8]), lambda s: itertools.chain([9], s, [8])),
        "zip": (lambda s: lib.zip(s, "abcdefgh"), lambda s: zip(s, "abcdefgh")),
    })
    return table


ZIP_LONGEST = getattr(lib, "zip-longest")

CONSUMERS = {
    "host": lambda t: list(t),
    "compiled": compiled_list,
    "asyncio": compiled_list_async,
    # As the source of a map, the transform is pulled by the map's pull.
    "nested host": lambda t: list(lib.map(lambda x: x, t)),
    "nested compiled": lambda t: compiled_list(lib.map(lambda x: x, t)),
}

ITEMS = [1, 2, 5, 0, 7, 2]


def compiled_outcome(t):
    """outcome() of a compiled for-each over t: its items, or the items the
    host gives before the error and the error (a for-each keeps none)."""
    try:
        return compiled_list(t), None
    except Exception as exc:
        return (type(exc), str(exc))


# name: (ours over a source, the host's over the same source)
def cases(pred_ours=small, pred_host=small):
    return {
        "dropwhile": (lambda s: lib.dropwhile(pred_ours, s), lambda s: itertools.dropwhile(pred_host, s)),
        "takewhile": (lambda s: lib.takewhile(pred_ours, s), lambda s: itertools.takewhile(pred_host, s)),
        "compress": (lambda s: lib.compress(s, [1, 0, 1, 1, 0, 1, 1]),
                     lambda s: itertools.compress(s, [1, 0, 1, 1, 0, 1, 1])),
        "pairwise": (lambda s: lib.pairwise(s), lambda s: itertools.pairwise(s)),
        "cycle": (lambda s: lib.islice(lib.cycle(s), 15), lambda s: itertools.islice(itertools.cycle(s), 15)),
        "batched": (lambda s: lib.batched(s, 4), lambda s: itertools.batched(s, 4)),
        "zip-longest": (lambda s: ZIP_LONGEST(s, "abc", fillvalue="-"),
                        lambda s: itertools.zip_longest(s, "abc", fillvalue="-")),
        "zip-longest first": (lambda s: ZIP_LONGEST(range(3), s), lambda s: itertools.zip_longest(range(3), s)),
    }


class StatefulPullTest(LeakCheck, unittest.TestCase):
    def test_against_itertools(self):
        sources = {"empty": [], "one": [4], "several": ITEMS, "generator": None}
        for name, (ours, host) in cases().items():
            for src_name, src in sources.items():
                make = (lambda: (x for x in ITEMS)) if src is None else (lambda src=src: iter(src))
                expected = list(host(make()))
                for consumer, run in CONSUMERS.items():
                    with self.subTest(name, source=src_name, consumer=consumer):
                        self.assertEqual(run(ours(make())), expected)

    def test_errors_at_the_first_and_a_later_item(self):
        for name, (ours, host) in cases().items():
            for at in (0, 3):
                with self.subTest(name, source_fails_at=at):
                    self.assertEqual(outcome(iter(ours(failing_source(ITEMS, at)))),
                                     outcome(host(failing_source(ITEMS, at))))
                    items, end = outcome(host(failing_source(ITEMS, at)))
                    self.assertEqual(compiled_outcome(ours(failing_source(ITEMS, at))),
                                     end if end else (items, None))
        # What follows an error of the source: no transform is closed by it,
        # and a later step goes on with the same source, as the host's do for
        # most (GoingOn for the others). The source is stepped by the
        # transform's pull, from inside another transform's pull, and by its
        # frame.
        for name, (ours, host) in all_transforms().items():
            for at in (0, 3):
                expected = events(host(Hiccup(ITEMS, at)))
                with self.subTest(name, source_fails_at=at, after_the_error="host"):
                    self.assertEqual(events(iter(ours(Hiccup(ITEMS, at)))), expected)
                with self.subTest(name, source_fails_at=at, after_the_error="nested"):
                    self.assertEqual(events(iter(lib.map(lambda x: x, ours(Hiccup(ITEMS, at))))),
                                     events(map(lambda x: x, host(Hiccup(ITEMS, at)))))
                with self.subTest(name, source_fails_at=at, after_the_error="frame"):
                    self.assertEqual(async_events(ours(AsyncHiccup(ITEMS, at)).__aiter__()), expected)
        for trigger in (1, 5):
            pred = failing_callable(small, trigger)
            for name, (ours, host) in cases(pred, pred).items():
                if name in ("dropwhile", "takewhile"):
                    with self.subTest(name, callable_fails_on=trigger):
                        self.assertEqual(outcome(iter(ours(iter(ITEMS)))), outcome(host(iter(ITEMS))))
                        self.assertEqual(outcome(iter(lib.map(inc, ours(iter(ITEMS))))),
                                         outcome(map(inc, host(iter(ITEMS)))))

    def test_a_row_filled_after_a_collection_is_collected(self):
        # The row or batch waits half filled with untracked items while the
        # source runs a collection, which may untrack it; the list stored in
        # it afterwards makes a cycle through the delivered tuple, which the
        # collector must still see.
        def host_src(m):
            yield 1
            gc.collect()
            yield [m]

        async def async_src(m):
            await asyncio.sleep(0)
            yield 1
            await asyncio.sleep(0)
            gc.collect()
            yield [m]

        shapes = {
            "zip-longest": lambda s: ZIP_LONGEST([1, 2], s),
            "zip": lambda s: lib.zip([1, 2], s),
            "batched": lambda s: lib.batched(s, 2),
            "batched of one": lambda s: lib.batched(lib.islice(s, 1, None), 1),
        }
        consumers = {"host": (host_src, list), "frame": (async_src, compiled_list_async),
                     "compiled": (host_src, compiled_list)}
        for name, make in shapes.items():
            for consumer, (src, run) in consumers.items():
                def build(m):
                    row = run(make(src(m)))[-1]
                    row[-1].append(row)
                with self.subTest(name, consumer=consumer):
                    self.assertTrue(cycle_is_collected(build))

    def test_laziness(self):
        # What each transform takes from its source matches the host's.
        for name, (ours, host) in cases().items():
            with self.subTest(name):
                a, b = Counted(ITEMS), Counted(ITEMS)
                first_ours = list(itertools.islice(lib.map(lambda x: x, ours(a)), 2))
                first_host = list(itertools.islice(host(b), 2))
                self.assertEqual(first_ours, first_host)
                self.assertEqual(a.taken, b.taken)
        sel = Counted([0, 1])
        data = Counted(range(10))
        self.assertEqual(list(lib.compress(data, sel)), [1])
        self.assertEqual((data.taken, sel.taken), (3, 2))

    def test_predicates_that_need_the_evaluator(self):
        # An awaitable verdict (at the first item and at a later one) and a
        # compiled predicate are called by the step's frame; the items and
        # the dropping state come out as with a plain predicate.
        expected = {name: list(host(iter(ITEMS))) for name, (_, host) in cases().items()}
        for pred in (small_later, small_fn()):
            for name, (ours, _) in cases(pred).items():
                if name not in ("dropwhile", "takewhile"):
                    continue
                for consumer in ("compiled", "asyncio", "nested compiled"):
                    with self.subTest(name, pred=pred, consumer=consumer):
                        self.assertEqual(CONSUMERS[consumer](ours(iter(ITEMS))), expected[name])
                with self.subTest(name, pred=pred, consumer="async source"):
                    self.assertEqual(compiled_list_async(ours(async_items(ITEMS))), expected[name])
        # A verdict that is awaitable only from the third item on.
        mixed = lambda x: now(x < 3) if x > 2 else True
        self.assertEqual(compiled_list_async(lib.dropwhile(mixed, iter(ITEMS))), [5, 0, 7, 2])
        self.assertEqual(compiled_list_async(lib.takewhile(mixed, iter(ITEMS))), [1, 2])

    def test_sources_that_need_the_evaluator(self):
        for name, (ours, host) in cases().items():
            expected = list(host(iter(ITEMS)))
            with self.subTest(name, source="async"):
                self.assertEqual(compiled_list_async(ours(async_items(ITEMS))), expected)
            with self.subTest(name, source="awaitable map"):
                self.assertEqual(compiled_list_async(ours(lib.map(now, ITEMS))), expected)
        # Data taken before a selector source that needs a frame waits for its
        # selector; the end of either source ends compress.
        self.assertEqual(compiled_list_async(lib.compress("abcde", async_items([1, 0, 1, 1]))), list("acd"))
        self.assertEqual(list(lib.compress("abcd", lib.map(now, [0, 1, 1]))), list("bc"))
        self.assertEqual(compiled_list(lib.compress(lib.map(now, "ab"), [1, 1, 1])), list("ab"))
        # pairwise holds the first item while the second comes through a frame.
        self.assertEqual(list(lib.pairwise(lib.map(now, "abc"))), [("a", "b"), ("b", "c")])
        # The items a batched or zip-longest pull took before a source that
        # needs a frame wait in the partial batch or row; the frame goes on
        # from there.
        later = lambda: lib.chain([1, 2], lib.map(now, [3, 4, 5]))
        for consume in (list, compiled_list, compiled_list_async):
            with self.subTest("partial", consume=consume):
                self.assertEqual(consume(lib.batched(later(), 3)), [(1, 2, 3), (4, 5)])
                self.assertEqual(consume(lib.batched(later(), 2)), [(1, 2), (3, 4), (5,)])
                self.assertEqual(consume(ZIP_LONGEST([1, 2, 3], lib.map(now, "ab"), "xyzw")),
                                 [(1, "a", "x"), (2, "b", "y"), (3, None, "z"), (None, None, "w")])

    def test_a_step_dropped_while_its_predicate_waits(self):
        class Pause:
            def __await__(self):
                yield "paused"
                return 1
        # (lambda (x) (await (Pause)) (< x 3)): waits, then answers.
        waits = function([(O.CONST, Pause()), (O.AWAIT, 1), (O.POP, 1), (O.CONST, small), (O.FAST, 0),
                          (O.CALL, 1), (O.RETURN, 1)], params=("x",))

        async def waits_host(x):
            await Pause()
            return x < 3
        makers = {
            "filter": (lambda p, s: lib.filter(p, s), [1.5, 2]),
            "dropwhile": (lambda p, s: lib.dropwhile(p, s), [5]),
            "takewhile": (lambda p, s: lib.takewhile(p, s), [2]),
        }
        for name, (make, rest) in makers.items():
            for pred in (waits, waits_host):
                with self.subTest(name, pred=pred):
                    first = float("0.5")
                    base = sys.getrefcount(first)
                    src = (first, 1.5, 2, 5) if name == "filter" else (first, 2, 5)
                    t = make(pred, iter(src))
                    coro = expression(LOOP_ROWS, LOOP_SPEC, src=t)()
                    self.assertEqual(coro.send(None), "paused")
                    del coro
                    gc.collect()
                    # Only the source's tuple holds the item of the dropped
                    # step, at once, and the transform goes on from the next.
                    self.assertEqual(sys.getrefcount(first), base + 1)
                    self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=t)()), rest)
                    del t

    def test_no_leaks(self):
        for name, (ours, host) in cases().items():
            with self.subTest(name):
                self.assertNoLeak(lambda: list(ours(iter(ITEMS))), repeat=1000)
                self.assertNoLeak(lambda: compiled_list(lib.map(len, lib.map(str, ours(iter(ITEMS))))), repeat=500)
                self.assertNoLeak(lambda: outcome(iter(ours(failing_source(ITEMS, 3)))), repeat=1000)
                self.assertNoLeak(lambda: list(ours(lib.map(now, ITEMS))), repeat=300)
        self.assertNoLeak(lambda: compiled_list(lib.dropwhile(small_later, ITEMS)), repeat=500)
        self.assertNoLeak(lambda: list(lib.takewhile(small_later, ITEMS)), repeat=500)
        # A transform dropped with an item and its awaitable verdict kept.
        self.assertNoLeak(lambda: next(iter(lib.dropwhile(small_later, ITEMS))), repeat=500)


if __name__ == "__main__":
    unittest.main()
