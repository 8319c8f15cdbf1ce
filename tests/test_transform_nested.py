"""Transforms whose sources are other transforms: a map, filter,
filterfalse or islice source is stepped in place by the transform over it,
and falls back to its own frame when its callable's result must be awaited
or its own source needs the evaluator. Results, errors and laziness match
the host's builtins and itertools for every consumer."""

import asyncio
import functools
import itertools
import sys
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck
from tests.test_transform import (Boom, Counted, async_items, compiled_list, compiled_list_async, double_fn,
                                  failing_callable, failing_source, outcome)


def inc(x):
    return x + 1


def odd(x):
    return x & 1


def add(a, b):
    return a + b


def chain_of_four(mod_map, mod_filter, mod_islice, mod_acc, src, f=inc, p=odd, stop=5, fold=add):
    return mod_acc(mod_islice(mod_filter(p, mod_map(f, src)), stop), fold)


def ours(src, **kw):
    return chain_of_four(lib.map, lib.filter, lib.islice, lib.accumulate, src, **kw)


def hosts(src, **kw):
    return chain_of_four(map, filter, itertools.islice, itertools.accumulate, src, **kw)


class NestedHostTest(LeakCheck, unittest.TestCase):
    def test_against_host_counterparts(self):
        cases = {
            "empty": dict(src=[]),
            "one": dict(src=[0]),
            "several": dict(src=list(range(20))),
            "source raises first": dict(src=failing_source(range(5), 0)),
            "source raises later": dict(src=failing_source(range(20), 4)),
            "map raises first": dict(src=list(range(9)), f=failing_callable(inc, 0)),
            "map raises later": dict(src=list(range(9)), f=failing_callable(inc, 5)),
            "filter raises later": dict(src=list(range(9)), p=failing_callable(odd, 4)),
            "fold raises": dict(src=list(range(9)), fold=failing_callable(add, 5)),
        }
        for name, kw in cases.items():
            with self.subTest(name):
                host_kw = dict(kw)
                if name.startswith("source"):
                    # A fresh generator for each side.
                    at = 0 if name.endswith("first") else 4
                    host_kw["src"] = failing_source(range(20), at)
                self.assertEqual(outcome(iter(ours(**kw))), outcome(iter(hosts(**host_kw))))

    def test_infinite_source(self):
        self.assertEqual(list(ours(src=itertools.count())), list(hosts(src=itertools.count())))
        self.assertEqual(compiled_list(ours(src=itertools.count())), list(hosts(src=itertools.count())))

    def test_pairs_of_nested_transforms(self):
        src = [0, 3, 0, 4, 5, 0, 6]
        cases = [
            (lambda m: m.map(inc, m.map(inc, src)), lambda: map(inc, map(inc, src))),
            (lambda m: m.filter(None, m.map(odd, src)), lambda: filter(None, map(odd, src))),
            (lambda m: m.filterfalse(odd, m.filter(None, src)),
             lambda: itertools.filterfalse(odd, filter(None, src))),
            (lambda m: m.islice(m.islice(src, 1, None, 2), 0, 2), lambda: itertools.islice(
                itertools.islice(src, 1, None, 2), 0, 2)),
            (lambda m: m.map(inc, m.islice(src, 3)), lambda: map(inc, itertools.islice(src, 3))),
        ]
        for i, (mine, theirs) in enumerate(cases):
            with self.subTest(i):
                self.assertEqual(list(mine(lib)), list(theirs()))
                self.assertEqual(compiled_list(mine(lib)), list(theirs()))

    def test_laziness(self):
        # islice over a map takes exactly stop items of the source.
        src = Counted(range(100))
        self.assertEqual(list(lib.islice(lib.map(inc, src), 3)), [1, 2, 3])
        self.assertEqual(src.taken, 3)
        # A filter drops items only until it keeps one.
        src = Counted([0, 0, 1, 0, 1])
        it = iter(lib.map(inc, lib.filter(None, src)))
        self.assertEqual(next(it), 2)
        self.assertEqual(src.taken, 3)

    def test_awaitable_results_of_an_inner_callable(self):
        async def now(x):
            return x + 1

        async def now_odd(x):
            return x & 1
        src = list(range(8))
        expected = list(map(inc, filter(odd, map(inc, src))))
        for name, make in [
            ("inner map", lambda: lib.map(inc, lib.filter(odd, lib.map(now, src)))),
            ("inner filter", lambda: lib.map(inc, lib.filter(now_odd, lib.map(inc, src)))),
            ("both", lambda: lib.map(now, lib.filter(now_odd, lib.map(now, src)))),
        ]:
            with self.subTest(name):
                self.assertEqual(list(make()), expected)
                self.assertEqual(compiled_list(make()), expected)
                self.assertEqual(compiled_list_async(make()), expected)

    def test_suspending_inner_callables_under_asyncio(self):
        async def slow(x):
            await asyncio.sleep(0)
            return x * 2
        src = list(range(6))
        self.assertEqual(compiled_list_async(lib.islice(lib.map(inc, lib.map(slow, src)), 4)),
                         [1, 3, 5, 7])
        self.assertEqual(compiled_list_async(lib.map(inc, lib.map(inc, async_items(src)))),
                         [x + 2 for x in src])
        self.assertEqual(compiled_list(lib.map(inc, lib.map(double_fn(), src))),
                         [2 * x + 1 for x in src])

    def test_reentrant_iteration_from_an_inner_callable(self):
        # The inner map's callable steps that same map again while the
        # outer transform is pulling from it: each step takes its own item
        # of the shared source, as with the host's own transforms.
        def build(mod_map, mod_islice):
            box, seen = [], []

            def grab(x):
                if x == 1:
                    seen.append(next(iter(box[0]), "end"))
                return x * 10
            inner = mod_map(grab, iter(range(6)))
            box.append(inner)
            return list(mod_islice(inner, 4)), seen
        self.assertEqual(build(lib.map, lib.islice), build(map, itertools.islice))

        # The iterator being stepped refuses a nested step of itself.
        def nested(x):
            if x == 2:
                with self.assertRaises(ValueError):
                    next(outer)
            return x
        outer = iter(lib.islice(lib.map(nested, range(5)), 4))
        self.assertEqual(list(outer), [0, 1, 2, 3])

    def test_deep_nesting(self):
        # Far deeper than the in-place pulls go: the rest is stepped through
        # frames, and nothing overflows.
        depth = 300
        t = functools.reduce(lambda acc, _: lib.map(inc, acc), range(depth), [0, 1])
        self.assertEqual(list(t), [depth, depth + 1])
        t = functools.reduce(lambda acc, _: lib.islice(acc, None), range(depth), range(3))
        self.assertEqual(compiled_list(t), [0, 1, 2])

    def test_inner_transform_exhaustion_and_close(self):
        inner = lib.map(inc, [1, 2])
        outer = lib.map(inc, inner)
        self.assertEqual(list(outer), [3, 4])
        self.assertEqual(list(inner), [])
        inner = lib.map(inc, iter(range(5)))
        self.assertEqual(next(iter(lib.islice(inner, 1))), 1)
        self.assertEqual(list(inner), [2, 3, 4, 5])

    def test_refcounts_and_no_leaks(self):
        item = object()
        before = sys.getrefcount(item)
        self.assertEqual(len(list(lib.filter(None, lib.map(lambda x: x, [item] * 50)))), 50)
        self.assertEqual(sys.getrefcount(item), before)

        async def now(x):
            return x
        self.assertNoLeak(lambda: list(ours(src=range(20))), repeat=2000)
        self.assertNoLeak(lambda: outcome(iter(ours(src=range(9), f=failing_callable(inc, 5)))), repeat=2000)
        self.assertNoLeak(lambda: list(lib.map(inc, lib.filter(now, lib.map(now, [0, 1, 2])))), repeat=1000)
        # A stashed awaitable on a transform that is dropped before its
        # next step is released with it.
        self.assertNoLeak(lambda: next(iter(lib.islice(lib.map(now, lib.islice(range(5), 9)), 0)), None),
                          repeat=1000)


if __name__ == "__main__":
    unittest.main()
