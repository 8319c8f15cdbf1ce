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


if __name__ == "__main__":
    unittest.main()
