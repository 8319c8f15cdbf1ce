"""Transforms whose sources are other transforms.

The end of an inner transform is the end of that one source of the outer
transform, whatever the inner reads from and whoever consumes the outer:
chain goes on to its next iterable, cycle replays, zip-longest fills,
batched gives its short batch. An awaitable item an inner transform gives
reaches the outer transform's logic settled, as an item fetched through a
native step always is. Every composition is compared with the same one built
from the host's builtins and itertools over a plain list."""

import asyncio
import builtins
import itertools
import operator
import types
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, drive, function, namespace
from tests.support import LeakCheck
from tests.test_generators import agen, yields
from tests.test_transform import LOOP_ROWS, LOOP_SPEC

ITEMS = [3, 1, 0, 2, 4]

OURS = types.SimpleNamespace(**{name: getattr(lib, name) for name in (
    "map", "filter", "filterfalse", "zip", "chain", "compress", "cycle", "accumulate", "batched",
    "dropwhile", "takewhile", "starmap", "islice", "pairwise")}, zip_longest=getattr(lib, "zip-longest"))
HOSTS = types.SimpleNamespace(map=builtins.map, filter=builtins.filter, zip=builtins.zip,
                              **{name: getattr(itertools, name) for name in (
                                  "filterfalse", "chain", "compress", "cycle", "accumulate", "batched",
                                  "dropwhile", "takewhile", "starmap", "islice", "pairwise", "zip_longest")})

# The callables, host and compiled, all indifferent to whether an item is
# an int or a tuple: x + x, the item itself as a verdict, a + b.
HOST_FNS = types.SimpleNamespace(double=lambda x: x + x, same=lambda x: x, add=operator.add)
COMPILED_FNS = types.SimpleNamespace(
    double=function([(O.FAST, 0), (O.FAST, 0), ADD, (O.RETURN, 1)], params=("x",)),
    same=function([(O.FAST, 0), (O.RETURN, 1)], params=("x",)),
    add=function([(O.FAST, 0), (O.FAST, 1), ADD, (O.RETURN, 1)], params=("a", "b")))

# Outer transforms over x; each goes on past the end of x or ends with it.
OUTERS = {
    "map": lambda M, F, x: M.map(F.double, x),
    "filter": lambda M, F, x: M.filter(F.same, x),
    "filterfalse": lambda M, F, x: M.filterfalse(F.same, x),
    "zip": lambda M, F, x: M.zip(x, "abcdefghij"),
    "zip-longest": lambda M, F, x: M.zip_longest(x, "abcdefghij"),
    "chain": lambda M, F, x: M.chain(x, [50]),
    "compress": lambda M, F, x: M.compress(x, [1, 0, 1, 1, 1, 1, 1, 1, 1, 1]),
    "cycle": lambda M, F, x: M.islice(M.cycle(x), 12),
    "accumulate": lambda M, F, x: M.accumulate(x, F.add),
    "batched": lambda M, F, x: M.batched(x, 2),
    "dropwhile": lambda M, F, x: M.dropwhile(F.same, x),
    "takewhile": lambda M, F, x: M.takewhile(F.same, x),
    "starmap": lambda M, F, x: M.starmap(F.double, M.zip(x)),
    "islice": lambda M, F, x: M.islice(x, 1, 10, 2),
    "pairwise": lambda M, F, x: M.pairwise(x),
}

# Inner transforms over the source s; each ends when s ends (cycle through
# an islice).
INNERS = {
    "map": lambda M, F, s: M.map(F.double, s),
    "filter": lambda M, F, s: M.filter(F.same, s),
    "filterfalse": lambda M, F, s: M.filterfalse(F.same, s),
    "zip": lambda M, F, s: M.zip(s, range(100)),
    "zip-longest": lambda M, F, s: M.zip_longest(s, "ab"),
    "chain": lambda M, F, s: M.chain(s, [7]),
    "compress": lambda M, F, s: M.compress(s, [1, 1, 0, 1, 1, 1, 1]),
    "cycle": lambda M, F, s: M.islice(M.cycle(s), 7),
    "accumulate": lambda M, F, s: M.accumulate(s, F.add),
    "batched": lambda M, F, s: M.batched(s, 2),
    "dropwhile": lambda M, F, s: M.dropwhile(F.same, s),
    "takewhile": lambda M, F, s: M.takewhile(F.same, s),
    "starmap": lambda M, F, s: M.starmap(F.double, M.zip(s)),
    "islice": lambda M, F, s: M.islice(s, 1, None),
    "pairwise": lambda M, F, s: M.pairwise(s),
}


async def host_agen(items, pause):
    """A host async generator over items; with pause it waits before each."""
    for x in items:
        if pause:
            await asyncio.sleep(0)
        yield x


# name: (the source over items, the callables); the source may wait when
# its consumer can.
SOURCES = {
    "list, host callables": (lambda items, can_wait: list(items), HOST_FNS),
    "list, compiled callables": (lambda items, can_wait: list(items), COMPILED_FNS),
    "compiled generator": (lambda items, can_wait: agen(yields(*items)), HOST_FNS),
    "async generator": (lambda items, can_wait: host_agen(items, can_wait), HOST_FNS),
}

LOOP_CODE = code(LOOP_ROWS, LOOP_SPEC)


def compiled_for_each(t):
    """The items of t collected by a compiled for-each."""
    return drive(lib.Expression(LOOP_CODE, namespace(LOOP_SPEC, src=t))())


async def async_for(t):
    return [x async for x in t]


# name: (collects the items of a transform, whether the source may wait)
CONSUMERS = {
    "host": (list, False),
    "compiled for-each": (compiled_for_each, True),
    "async for": (lambda t: drive(async_for(t)), True),
}


class Ready:
    """An awaitable that completes at once with its value."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        if False:
            yield  # a generator that returns at its first step
        return self.value


class InnerEndTest(LeakCheck, unittest.TestCase):
    def check_over_every_source(self, outer_name, outer, inner_name, inner, items):
        """outer over inner over `items`, from every source kind through every
        consumer, against the host's transforms."""
        expected = list(outer(HOSTS, HOST_FNS, inner(HOSTS, HOST_FNS, iter(items))))
        for source_name, (source, fns) in SOURCES.items():
            for consumer_name, (consume, can_wait) in CONSUMERS.items():
                with self.subTest(outer=outer_name, inner=inner_name, source=source_name,
                                  consumer=consumer_name):
                    t = outer(OURS, fns, inner(OURS, fns, source(items, can_wait)))
                    self.assertEqual(consume(t), expected)

    def test_every_outer_over_every_inner(self):
        # The outer sees the inner's end as the end of that source only, for
        # every pair, source kind and consumer.
        for outer_name, outer in OUTERS.items():
            for inner_name, inner in INNERS.items():
                self.check_over_every_source(outer_name, outer, inner_name, inner, ITEMS)

    def test_an_empty_inner(self):
        # An inner that ends at its first step, or that drops every item.
        empties = {
            "empty source": lambda M, F, s: M.map(F.double, s),
            "nothing kept": lambda M, F, s: M.filter(F.same, M.map(F.double, M.islice(s, 2, 3))),
        }
        for outer_name in ("chain", "cycle", "zip-longest", "batched", "accumulate"):
            outer = OUTERS[outer_name]
            for inner_name, inner in empties.items():
                items = [] if inner_name == "empty source" else [0, 0, 0]
                self.check_over_every_source(outer_name, outer, inner_name, inner, items)

    def test_the_shown_compositions(self):
        g = lambda: agen(yields(1, 2, 3))
        always = function([(O.CONST, True), (O.RETURN, 1)], params=("x",))
        cases = [
            (lambda: lib.chain(lib.map(abs, g()), [5]), [1, 2, 3, 5]),
            (lambda: lib.islice(lib.cycle(lib.map(abs, g())), 7), [1, 2, 3, 1, 2, 3, 1]),
            (lambda: OURS.zip_longest(lib.map(str, g()), "abcd"),
             [("1", "a"), ("2", "b"), ("3", "c"), (None, "d")]),
            (lambda: lib.batched(lib.map(abs, g()), 2), [(1, 2), (3,)]),
            (lambda: lib.chain(lib.dropwhile(always, [1, 2]), [7]), [7]),
            (lambda: lib.chain(lib.chain(lib.chain(g()), [4]), [5]), [1, 2, 3, 4, 5]),
        ]
        for i, (make, expected) in enumerate(cases):
            for consumer_name, (consume, _) in CONSUMERS.items():
                with self.subTest(i, consumer=consumer_name):
                    self.assertEqual(consume(make()), expected)

    def test_an_inner_end_then_more_steps(self):
        # After the outer took the inner's end and went on, the inner stays
        # at its end and a further step of the outer reports exhaustion.
        g = agen(yields(1, 2))
        inner = lib.map(abs, g)
        outer = lib.chain(inner, [5])
        it = iter(outer)
        self.assertEqual(list(it), [1, 2, 5])
        self.assertEqual(list(outer), [])
        self.assertEqual(list(inner), [])

    def test_errors_still_end_the_outer_step(self):
        # An error of the inner's source is not an end: it reaches the
        # consumer of the outer.
        class Boom(Exception):
            pass

        def failing():
            yield 1
            raise Boom("inner source failed")
        body = [(O.YIELD_CONST, 1), (O.POP, 1), (O.CALL_VAR, ("fail", 0)), (O.RETURN, 1)]

        def fail():
            raise Boom("inner source failed")
        for name, make in [("host generator", lambda: lib.map(abs, failing())),
                           ("compiled generator", lambda: lib.map(abs, agen(body, fail=fail)))]:
            for consumer_name, (consume, _) in CONSUMERS.items():
                with self.subTest(name, consumer=consumer_name):
                    with self.assertRaises(Boom):
                        consume(lib.chain(make(), [5]))

    def test_no_leaks(self):
        g = lambda: agen(yields(1, 2, 3))
        self.assertNoLeak(lambda: list(lib.chain(lib.map(abs, g()), [5])), repeat=1000)
        self.assertNoLeak(lambda: compiled_for_each(lib.batched(lib.map(abs, g()), 2)), repeat=1000)
        self.assertNoLeak(lambda: drive(async_for(OURS.zip_longest(lib.map(str, g()), "abcd"))), repeat=1000)
        self.assertNoLeak(lambda: list(lib.chain(lib.dropwhile(COMPILED_FNS.same, [1, 0]), [7])),
                          repeat=1000)


# Inner transforms that hand their source's items on as they are.
PASSING = {
    "chain": lambda M, s: M.chain(s),
    "islice": lambda M, s: M.islice(s, None),
    "filter": lambda M, s: M.filter(None, s),
    "compress": lambda M, s: M.compress(s, [1, 1, 1, 1]),
    "dropwhile": lambda M, s: M.dropwhile(lambda x: False, s),
    "takewhile": lambda M, s: M.takewhile(lambda x: True, s),
    "cycle": lambda M, s: M.islice(M.cycle(s), 5),
}

# Outer transforms over x, with host callables.
SETTLING_OUTERS = {
    "chain": lambda M, x: M.chain(x),
    "map": lambda M, x: M.map(operator.neg, x),
    "filter": lambda M, x: M.filter(lambda v: v > 5, x),
    "filter none": lambda M, x: M.filter(None, x),
    "zip": lambda M, x: M.zip(x, "abcdef"),
    "zip-longest": lambda M, x: M.zip_longest(x, "abcdef"),
    "compress": lambda M, x: M.compress(x, [1, 0, 1, 1, 1, 1]),
    "cycle": lambda M, x: M.islice(M.cycle(x), 8),
    "accumulate": lambda M, x: M.accumulate(x),
    "accumulate func": lambda M, x: M.accumulate(x, operator.mul),
    "batched": lambda M, x: M.batched(x, 2),
    "dropwhile": lambda M, x: M.dropwhile(lambda v: v < 6, x),
    "takewhile": lambda M, x: M.takewhile(lambda v: v < 7, x),
    "starmap": lambda M, x: M.starmap(operator.neg, M.zip(x)),
    "islice": lambda M, x: M.islice(x, 1, None),
    "pairwise": lambda M, x: M.pairwise(x),
}

VALUES = [5, 6, 7]


class SettledItemsTest(LeakCheck, unittest.TestCase):
    def test_items_of_an_inner_transform_are_settled(self):
        # Whatever the inner hands on, the outer's logic gets the awaited
        # value: as the host's would over the values themselves.
        sources = {
            "list": lambda: [Ready(v) for v in VALUES],
            "compiled generator": lambda: agen(yields(*[Ready(v) for v in VALUES])),
        }
        for outer_name, outer in SETTLING_OUTERS.items():
            for inner_name, inner in PASSING.items():
                expected = list(outer(HOSTS, inner(HOSTS, iter(VALUES))))
                for source_name, source in sources.items():
                    for consumer_name, (consume, _) in CONSUMERS.items():
                        with self.subTest(outer=outer_name, inner=inner_name, source=source_name,
                                          consumer=consumer_name):
                            self.assertEqual(consume(outer(OURS, inner(OURS, source()))), expected)

    def test_the_shown_compositions(self):
        for consumer_name, (consume, _) in CONSUMERS.items():
            with self.subTest(consumer=consumer_name):
                self.assertEqual(consume(lib.chain(lib.chain([Ready(5)]))), [5])
                self.assertEqual(consume(lib.filter(lambda v: v == 5, lib.chain([Ready(5)]))), [5])
                self.assertEqual(consume(lib.chain(agen(yields(Ready(5))))), [5])

    def test_the_inner_itself_hands_its_items_on_unsettled(self):
        # Only the transform reading from the inner settles: the inner's own
        # consumer, and a consumer that steps it after a pull gave an item
        # back, get the item as the inner's source produced it.
        item = Ready(5)
        self.assertEqual(list(lib.chain([item])), [item])
        inner = lib.chain([Ready(5), item])
        outer = iter(lib.map(operator.neg, inner))
        self.assertEqual(next(outer), -5)
        self.assertEqual(list(inner), [item])
        self.assertEqual(list(outer), [])

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.chain(lib.chain([Ready(5), Ready(6)]))), repeat=1000)
        self.assertNoLeak(lambda: compiled_for_each(lib.zip(lib.filter(None, [Ready(5)]), "ab")), repeat=1000)
        self.assertNoLeak(lambda: drive(async_for(lib.batched(lib.islice([Ready(1)] * 3, None), 2))),
                          repeat=1000)



class Boom(Exception):
    pass


def compiled_gen(items, fail_at=None):
    """A compiled generator over items; with fail_at it raises Boom in place
    of item fail_at."""
    if fail_at is None:
        return agen(yields(*items))

    def fail():
        raise Boom("inner source failed")
    rows = [row for x in items[:fail_at] for row in ((O.YIELD_CONST, x), (O.POP, 1))]
    return agen(rows + [(O.CALL_VAR, ("fail", 0)), (O.YIELD_CONST, None), (O.RETURN_CONST, None)], fail=fail)


def host_gen(items, fail_at=None):
    for i, x in enumerate(items):
        if i == fail_at:
            raise Boom("inner source failed")
        yield x
    if fail_at is not None and fail_at >= len(items):
        raise Boom("inner source failed")


# Compositions over two sources: `a`, which suspends under an async
# consumer, and `b`, an inner transform's compiled generator. Each is built
# from the transforms of M, and ends or fails as the host's over lists.
MIXED = {
    "zip-longest": lambda M, a, b: M.zip_longest(a, M.map(abs, b)),
    "zip": lambda M, a, b: M.zip(a, M.map(abs, b)),
    "chain": lambda M, a, b: M.chain(M.filterfalse(None, a), M.map(abs, b), [5]),
    "compress": lambda M, a, b: M.compress(M.chain(a, [9, 9]), M.filter(None, b)),
    "batched": lambda M, a, b: M.batched(M.islice(M.chain(a, M.map(abs, b)), 0, None, 2), 2),
    "pairwise": lambda M, a, b: M.pairwise(M.chain(a, M.map(abs, b))),
    "cycle": lambda M, a, b: M.islice(M.cycle(M.chain(a, M.filter(None, b))), 9),
    "accumulate": lambda M, a, b: M.accumulate(M.chain(M.islice(a, 0, None, 2), M.map(abs, b))),
    "islice of zip-longest": lambda M, a, b: M.islice(M.zip_longest(M.map(abs, b), a), 1, None),
}

SPLITS = [([0], []), ([1], []), ([1, 2], []), ([1, 2], [3]), ([0, 1], [2, 0, 3]), ([], [1, 2]), ([], [])]


async def host_steps(t, limit=12):
    """What each step of an async iterator gives: items, ("raise", type) for
    an error, and "end"; the steps go on after an error."""
    out = []
    for _ in range(limit):
        try:
            out.append(await t.__anext__())
        except StopAsyncIteration:
            out.append("end")
            break
        except Exception as exc:  # the outcome is what is compared
            out.append(("raise", type(exc)))
    return out


def loop_outcome(t):
    """The items a compiled for-each under drive_async_loop collects, or the
    type of its error."""
    try:
        return lib.drive_async_loop(lib.Expression(LOOP_CODE, namespace(LOOP_SPEC, src=t))())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc))


class SuspendingSourceTest(LeakCheck, unittest.TestCase):
    """A transform whose frame waited on an async source that really
    suspends treats the end or failure of another source as it does over a
    source that does not: only that source ends."""

    def check(self, make, a_items, b_items, fail_at=None):
        host = make(HOSTS, iter(a_items), host_gen(b_items, fail_at))
        expected = []
        try:
            expected.extend(host)
        except Boom:
            expected.append(("raise", Boom))
        for pause in (False, True):
            with self.subTest(pause=pause, consumer="async for"):
                t = make(OURS, host_agen(a_items, pause), compiled_gen(b_items, fail_at))
                got = asyncio.run(host_steps(t))
                # After an error the steps go on; the host's builtins are
                # compared up to it, the same transform over a source that
                # does not suspend past it.
                upto = got[:got.index(("raise", Boom)) + 1] if ("raise", Boom) in got else got[:-1]
                self.assertEqual(upto, expected)
                if not pause:
                    steady = got
                else:
                    self.assertEqual(got, steady)
            with self.subTest(pause=pause, consumer="compiled for-each"):
                t = make(OURS, host_agen(a_items, pause), compiled_gen(b_items, fail_at))
                want = ("raise", Boom) if fail_at is not None and expected[-1] == ("raise", Boom) else expected
                self.assertEqual(loop_outcome(t), want)

    def test_every_composition_over_a_suspending_source(self):
        for name, make in MIXED.items():
            for a_items, b_items in SPLITS:
                with self.subTest(name, a=a_items, b=b_items):
                    self.check(make, a_items, b_items)

    def test_failures_of_the_other_source(self):
        for name, make in MIXED.items():
            for a_items, b_items, at in [([0, 1], [], 0), ([1, 2], [3, 4], 1), ([1], [2], 0)]:
                with self.subTest(name, a=a_items, b=b_items, fail_at=at):
                    self.check(make, a_items, b_items, at)

    def test_the_shown_compositions(self):
        cases = [
            (lambda: OURS.zip_longest(host_agen([0], True), lib.map(abs, compiled_gen([]))),
             [(0, None), "end"]),
            (lambda: lib.chain(lib.filterfalse(None, host_agen([1], True)), lib.map(abs, compiled_gen([])), [5]),
             [5, "end"]),
            (lambda: lib.batched(lib.islice(host_agen([1, 2], True), 0, None, 2), 2), [(1,), "end"]),
            (lambda: OURS.zip_longest(host_agen([0, 1], True), lib.map(abs, compiled_gen([], 0))),
             [("raise", Boom), (1, None), "end"]),
        ]
        for i, (make, expected) in enumerate(cases):
            with self.subTest(i, consumer="async for"):
                self.assertEqual(asyncio.run(host_steps(make())), expected)
            with self.subTest(i, consumer="compiled for-each"):
                want = ("raise", Boom) if ("raise", Boom) in expected else expected[:-1]
                self.assertEqual(loop_outcome(make()), want)

    def test_no_leaks(self):
        make = MIXED["zip-longest"]
        self.assertNoLeak(lambda: asyncio.run(host_steps(make(OURS, host_agen([0, 1], True), compiled_gen([2])))),
                          repeat=300)
        self.assertNoLeak(lambda: loop_outcome(MIXED["batched"](OURS, host_agen([1, 2], True), compiled_gen([3]))),
                          repeat=300)


if __name__ == "__main__":
    unittest.main()
