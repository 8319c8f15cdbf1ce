"""The in-place pulls of zip, accumulate, chain and starmap, host iteration answered by a
transform's pull, and items that a transform's frame (or the compiled
function a map calls directly) returns straight into a compiled for-each:
results, errors and laziness match the host's builtins and itertools,
whether the transform is stepped by host code, by a compiled for-each or
under asyncio, at the top or as another transform's source; a source or
callable that needs the evaluator falls back to the transform's frame with
nothing lost."""

import asyncio
import gc
import itertools
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, operand, run, spec
from tests.support import LeakCheck
from tests.test_transform import (LOOP_ROWS, LOOP_SPEC, Boom, Counted, add_fn, async_items, compiled_list,
                                  compiled_list_async, double_fn, failing_callable, failing_source, outcome,
                                  slow_double)


def inc(x):
    return x + 1


def add(a, b):
    return a + b


async def now(x):
    return x


async def now_add(a, b):
    return a + b


CONSUMERS = {
    "host": lambda t: list(t),
    "compiled": compiled_list,
    "asyncio": compiled_list_async,
}


class ZipPullTest(LeakCheck, unittest.TestCase):
    def test_against_zip(self):
        cases = {
            "empty": lambda: ([], [1]),
            "one": lambda: ([1], [2], [3]),
            "unequal": lambda: (range(5), [1, 2], "abc"),
            "no sources": lambda: (),
            "tuple and range": lambda: ((1, 2, 3), range(10, 13)),
            "infinite": lambda: (itertools.count(), "ab"),
            "generator": lambda: ((x for x in range(3)), [7, 8, 9, 10]),
        }
        for name, args in cases.items():
            for consumer, run in CONSUMERS.items():
                with self.subTest(name, consumer=consumer):
                    self.assertEqual(run(lib.zip(*args())), list(zip(*args())))

    def test_errors_at_the_first_and_a_later_item(self):
        for at in (0, 2):
            for pos in (0, 1):
                with self.subTest(at=at, pos=pos):
                    def srcs():
                        s = [iter(range(5)), iter(range(5))]
                        s[pos] = failing_source(range(5), at)
                        return s
                    self.assertEqual(outcome(iter(lib.zip(*srcs()))), outcome(zip(*srcs())))

    def test_a_later_source_that_needs_the_evaluator(self):
        # The items taken before the source that needs a frame wait in the
        # partial row; the frame goes on from that source.
        srcs = lambda: ([1, 2, 3], lib.map(double_fn(), [10, 20]), "xyz")
        expected = [(1, 20, "x"), (2, 40, "y")]
        for consumer, run in CONSUMERS.items():
            with self.subTest(consumer):
                self.assertEqual(run(lib.zip(*srcs())), expected)
        self.assertEqual(compiled_list_async(lib.zip([1, 2], async_items("ab"), [5, 6, 7])),
                         [(1, "a", 5), (2, "b", 6)])
        self.assertEqual(list(lib.zip([1, 2], lib.map(now, "ab"))), [(1, "a"), (2, "b")])

    def test_laziness(self):
        # Like the host's zip, the first source's item is taken before the
        # second source is found exhausted, and nothing after that.
        first, second = Counted(range(10)), Counted([1, 2])
        self.assertEqual(list(lib.zip(first, second)), [(0, 1), (1, 2)])
        self.assertEqual((first.taken, second.taken), (3, 2))
        self.assertEqual(list(lib.zip(first, second)), [])

    def test_zip_as_a_source(self):
        expected = list(itertools.accumulate(map(sum, zip(range(6), range(6))), add))
        for consumer, run in CONSUMERS.items():
            with self.subTest(consumer):
                t = lib.accumulate(lib.map(sum, lib.zip(range(6), range(6))), add)
                self.assertEqual(run(t), expected)

    def test_reused_rows_hold_the_current_items(self):
        rows = []
        for row in lib.zip("abc", range(3)):
            rows.append(row)
        self.assertEqual(rows, [("a", 0), ("b", 1), ("c", 2)])
        self.assertEqual(sum(len(r) for r in lib.zip(range(100), range(100))), 200)

    def test_dropped_with_a_partial_row(self):
        class Item:
            pass
        item = Item()
        ref = weakref.ref(item)
        z = lib.zip([item], lib.map(now, [1]))
        self.assertEqual(next(iter(lib.islice(z, 0)), None), None)
        it = iter(z)
        del item
        self.assertEqual(next(it), (ref(), 1))
        del z, it
        gc.collect()
        self.assertIsNone(ref())

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.zip(range(5), "abcde", (1, 2))), repeat=2000)
        self.assertNoLeak(lambda: outcome(iter(lib.zip(range(3), failing_source(range(3), 1)))), repeat=2000)
        self.assertNoLeak(lambda: list(lib.zip([1, 2], lib.map(now, "ab"))), repeat=1000)
        self.assertNoLeak(lambda: compiled_list(lib.zip(range(5), lib.map(inc, range(5)))), repeat=1000)


class AccumulatePullTest(LeakCheck, unittest.TestCase):
    def test_against_accumulate(self):
        cases = {
            "empty": ([], None, None),
            "one": ([5], None, None),
            "added": ([1, 2, 3, 4], None, None),
            "initial only": ([], None, 7),
            "initial": ([1, 2], None, 10),
            "plain callable": ([3, 1, 4, 1, 5], max, None),
            "plain callable and initial": ([1, 2, 3], add, 100),
        }
        for name, (src, fn, initial) in cases.items():
            for consumer, run in CONSUMERS.items():
                with self.subTest(name, consumer=consumer):
                    self.assertEqual(run(lib.accumulate(src, fn, initial=initial)),
                                     list(itertools.accumulate(src, fn, initial=initial)))

    def test_errors_at_the_first_and_a_later_item(self):
        for at in (0, 3):
            with self.subTest(source=at):
                self.assertEqual(outcome(iter(lib.accumulate(failing_source(range(6), at)))),
                                 outcome(itertools.accumulate(failing_source(range(6), at))))
            with self.subTest(callable=at):
                fold = failing_callable(add, at)
                self.assertEqual(outcome(iter(lib.accumulate(range(6), fold))),
                                 outcome(itertools.accumulate(range(6), fold)))
        with self.subTest("addition"):
            self.assertEqual(outcome(iter(lib.accumulate([1, "a", 2]))),
                             outcome(itertools.accumulate([1, "a", 2])))

    def test_callables_that_need_the_evaluator(self):
        src = [1, 2, 3, 4]
        expected = list(itertools.accumulate(src, add))
        for fold in (add_fn(), now_add):
            for consumer, run in CONSUMERS.items():
                with self.subTest(fold=fold, consumer=consumer):
                    self.assertEqual(run(lib.accumulate(src, fold)), expected)
                    self.assertEqual(run(lib.accumulate(lib.map(inc, src), fold, initial=5)),
                                     list(itertools.accumulate(map(inc, src), add, initial=5)))
        self.assertEqual(compiled_list_async(lib.accumulate(async_items(src), add)), expected)

    def test_an_awaitable_total_then_plain_ones(self):
        calls = []

        def fold(a, b):
            calls.append(b)
            return now(a + b) if b == 2 else a + b
        for consumer, run in CONSUMERS.items():
            with self.subTest(consumer):
                calls.clear()
                self.assertEqual(run(lib.accumulate([1, 2, 3], fold)), [1, 3, 6])
                self.assertEqual(calls, [2, 3])

    def test_laziness(self):
        src = Counted(range(10))
        it = iter(lib.accumulate(src))
        self.assertEqual([next(it), next(it)], [0, 1])
        self.assertEqual(src.taken, 2)

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.accumulate(range(6), add, initial=1)), repeat=2000)
        self.assertNoLeak(lambda: outcome(iter(lib.accumulate(range(6), failing_callable(add, 3)))),
                          repeat=2000)
        self.assertNoLeak(lambda: list(lib.accumulate([1, 2, 3], now_add)), repeat=1000)
        self.assertNoLeak(lambda: compiled_list(lib.accumulate(range(6), add_fn())), repeat=1000)


CHAIN_FROM = getattr(lib, "chain-from-iterable")


class ChainPullTest(LeakCheck, unittest.TestCase):
    def test_against_chain(self):
        double = double_fn()
        cases = [
            ("empty", lambda m: m.chain(), lambda: itertools.chain()),
            ("lists", lambda m: m.chain([1], [], (2, 3)), lambda: itertools.chain([1], [], (2, 3))),
            ("transform iterables", lambda m: m.chain(m.map(inc, [1]), m.islice(range(9), 2)),
             lambda: itertools.chain(map(inc, [1]), itertools.islice(range(9), 2))),
            ("a transform series", lambda m: CHAIN_FROM(lib.map(lambda x: [x] * x, range(4))),
             lambda: itertools.chain.from_iterable(map(lambda x: [x] * x, range(4)))),
            ("infinite", lambda m: m.islice(m.chain("ab", itertools.count()), 5),
             lambda: itertools.islice(itertools.chain("ab", itertools.count()), 5)),
        ]
        for name, mine, theirs in cases:
            for consumer, run in CONSUMERS.items():
                with self.subTest(name, consumer=consumer):
                    self.assertEqual(run(mine(lib)), list(theirs()))
        # Iterables that need the evaluator: a compiled map, an async one.
        for consumer, run in CONSUMERS.items():
            with self.subTest("compiled map", consumer=consumer):
                self.assertEqual(run(lib.chain([1], lib.map(double, [2, 3]), [4])), [1, 4, 6, 4])
                self.assertEqual(run(CHAIN_FROM(lib.map(double, [[1], [2]]))), [1, 1, 2, 2])
        self.assertEqual(compiled_list_async(lib.chain(async_items([1]), [2], async_items([3]))), [1, 2, 3])

    def test_errors_at_the_first_and_a_later_item(self):
        for at in (0, 2):
            with self.subTest(at=at):
                self.assertEqual(outcome(iter(lib.chain([9], failing_source(range(4), at)))),
                                 outcome(itertools.chain([9], failing_source(range(4), at))))
                self.assertEqual(outcome(iter(CHAIN_FROM(failing_source([[1], [2], [3]], at)))),
                                 outcome(itertools.chain.from_iterable(failing_source([[1], [2], [3]], at))))
        self.assertEqual(outcome(iter(lib.chain([1], 5))), outcome(itertools.chain([1], 5)))

    def test_laziness(self):
        # Each iterable is acquired only once the one before has run out.
        acquired = []

        class Lazy:
            def __init__(self, name, items):
                self.name, self.items = name, items

            def __iter__(self):
                acquired.append(self.name)
                return iter(self.items)
        it = iter(lib.chain(Lazy("a", [1]), Lazy("b", [2])))
        self.assertEqual((next(it), acquired), (1, ["a"]))
        self.assertEqual((next(it), acquired), (2, ["a", "b"]))

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.chain([1], (2,), range(3))), repeat=2000)
        self.assertNoLeak(lambda: outcome(iter(lib.chain([1], failing_source(range(3), 1)))), repeat=2000)
        self.assertNoLeak(lambda: compiled_list(lib.chain([1], lib.map(double_fn(), [2]))), repeat=1000)


class StarMapPullTest(LeakCheck, unittest.TestCase):
    def test_against_starmap(self):
        cases = [
            ("empty", lambda m: m.starmap(pow, []), lambda: itertools.starmap(pow, [])),
            ("pairs", lambda m: m.starmap(pow, [(2, 3), [3, 2]]), lambda: itertools.starmap(pow, [(2, 3), [3, 2]])),
            ("over a zip", lambda m: m.starmap(add, m.zip(range(3), range(3))),
             lambda: itertools.starmap(add, zip(range(3), range(3)))),
            ("as a source", lambda m: m.map(inc, m.starmap(add, [(1, 2)])),
             lambda: map(inc, itertools.starmap(add, [(1, 2)]))),
        ]
        for name, mine, theirs in cases:
            for consumer, run in CONSUMERS.items():
                with self.subTest(name, consumer=consumer):
                    self.assertEqual(run(mine(lib)), list(theirs()))

    def test_errors_and_fallbacks(self):
        for at in (0, 2):
            with self.subTest(at=at):
                fn = failing_callable(add, at)
                items = [(i, i) for i in range(4)]
                self.assertEqual(outcome(iter(lib.starmap(fn, items))), outcome(itertools.starmap(fn, items)))
        self.assertEqual(outcome(iter(lib.starmap(pow, [(2, 2), 5]))), outcome(itertools.starmap(pow, [(2, 2), 5])))
        for consumer, run in CONSUMERS.items():
            with self.subTest(consumer):
                self.assertEqual(run(lib.starmap(now_add, [(1, 2), (3, 4)])), [3, 7])
                self.assertEqual(run(lib.starmap(add, lib.map(double_fn(), [(1,), (2,)]))), [2, 4])
                self.assertEqual(run(lib.starmap(add_fn(), [(1, 2)])), [3])

    def test_no_leaks(self):
        self.assertNoLeak(lambda: list(lib.starmap(add, [(1, 2), (3, 4)])), repeat=2000)
        self.assertNoLeak(lambda: outcome(iter(lib.starmap(pow, [(2, 2), 5]))), repeat=2000)
        self.assertNoLeak(lambda: list(lib.starmap(now_add, [(1, 2)])), repeat=1000)


class NestedFrameTest(LeakCheck, unittest.TestCase):
    """An inner transform whose step needs its frame (a compiled predicate)
    hands each item from that frame straight to the step of the outer
    transform that fetches from it."""

    def test_outer_transforms_over_an_inner_frame(self):
        double = double_fn()
        src = [0, 1, 2, 0, 3, 4, 0, 5]
        kept = [x for x in src if x]
        cases = [
            ("map", lambda inner: lib.map(inc, inner), list(map(inc, kept))),
            ("filter", lambda inner: lib.filter(lambda x: x % 2, inner), [1, 3, 5]),
            ("islice", lambda inner: lib.islice(inner, 1, None, 2), kept[1::2]),
            ("accumulate", lambda inner: lib.accumulate(inner, add_fn()), list(itertools.accumulate(kept))),
            ("zip", lambda inner: lib.zip(inner, "abcdef"), list(zip(kept, "abcdef"))),
            ("chain", lambda inner: lib.chain([9], inner), [9] + kept),
            ("takewhile", lambda inner: lib.takewhile(lambda x: x < 4, inner), [1, 2, 3]),
            ("dropwhile", lambda inner: lib.dropwhile(lambda x: x < 4, inner), [4, 5]),
            ("pairwise", lambda inner: lib.pairwise(inner), list(itertools.pairwise(kept))),
            ("batched", lambda inner: lib.batched(inner, 2), [(1, 2), (3, 4), (5,)]),
            ("two deep", lambda inner: lib.map(inc, lib.islice(inner, 3)), [2, 3, 4]),
        ]
        for name, make, expected in cases:
            for consumer, run in (("compiled", compiled_list), ("asyncio", compiled_list_async)):
                with self.subTest(name, consumer=consumer):
                    self.assertEqual(run(make(lib.filter(double, src))), expected)

    def test_errors_of_the_outer_step_and_the_inner_source(self):
        double = double_fn()
        for at in (1, 3):
            with self.subTest(outer=at):
                m = lib.map(failing_callable(inc, at), lib.filter(double, iter([0, 1, 2, 3, 4])))
                with self.assertRaises(Boom):
                    compiled_list(m)
                self.assertEqual(compiled_list(m), [x + 1 for x in range(at + 1, 5)])
            with self.subTest(inner=at):
                m = lib.map(inc, lib.filter(double, failing_source([1, 2, 3, 4], at)))
                with self.assertRaises(Boom):
                    compiled_list(m)

    def test_no_leaks(self):
        double = double_fn()
        self.assertNoLeak(lambda: compiled_list(lib.map(inc, lib.filter(double, range(6)))), repeat=1000)
        self.assertNoLeak(lambda: compiled_list(lib.islice(lib.filter(double, range(6)), 2)), repeat=1000)


class HostPullTest(LeakCheck, unittest.TestCase):
    def test_each_transform_with_a_pull_under_host_iteration(self):
        cases = [
            (lambda m: m.map(inc, range(5)), lambda: map(inc, range(5))),
            (lambda m: m.filter(None, (0, 1, 0, 2)), lambda: filter(None, (0, 1, 0, 2))),
            (lambda m: m.filterfalse(None, [0, 1, 0, 2]), lambda: itertools.filterfalse(None, [0, 1, 0, 2])),
            (lambda m: m.islice(range(10), 1, 8, 3), lambda: itertools.islice(range(10), 1, 8, 3)),
        ]
        for i, (mine, theirs) in enumerate(cases):
            with self.subTest(i):
                self.assertEqual(list(mine(lib)), list(theirs()))
                self.assertEqual(sum(mine(lib)), sum(theirs()))

    def test_fallbacks_to_the_step(self):
        # An awaitable result, a compiled callable and a native source are
        # left to the transform's step; an iterator of an async generator
        # is never pulled.
        self.assertEqual(list(lib.map(now, [1, 2])), [1, 2])
        self.assertEqual(list(lib.map(double_fn(), [1, 2])), [2, 4])
        self.assertEqual(list(lib.map(inc, lib.map(double_fn(), [1, 2]))), [3, 5])
        with self.assertRaisesRegex(TypeError, "^can't send a value into a map; it takes none$"):
            iter(lib.map(inc, [1])).send(1)
        it = iter(lib.map(inc, [1, 2]))
        self.assertEqual(it.send(None), 2)
        self.assertEqual(next(it), 3)

    def test_end_and_errors(self):
        it = iter(lib.map(inc, [1]))
        self.assertEqual(next(it), 2)
        with self.assertRaises(StopIteration) as done:
            next(it)
        self.assertIsNone(done.exception.value)
        with self.assertRaises(StopIteration):
            next(it)
        # A failing callable leaves the transform usable.
        m = lib.map(failing_callable(inc, 2), [1, 2, 3])
        it = iter(m)
        self.assertEqual(next(it), 2)
        with self.assertRaises(Boom):
            next(it)
        self.assertEqual(next(it), 4)
        # A StopIteration of the callable is not the end of the source.
        def stop(x):
            if x == 1:
                raise StopIteration("early")
            return x
        m = lib.map(stop, [0, 1, 2])
        self.assertEqual(list(m), [0])
        self.assertEqual(list(m), [2])

    def test_no_leaks(self):
        self.assertNoLeak(lambda: sum(lib.map(inc, range(10))), repeat=3000)
        self.assertNoLeak(lambda: outcome(iter(lib.map(failing_callable(inc, 1), [0, 1, 2]))), repeat=2000)


# The three ways a for-each step takes its item: into a fast slot, by name
# (LOOP_ROWS) and pushed onto the stack.
FAST_SPEC = spec(local=("src", "acc", "x"))
FAST_ROWS = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1), (O.FAST, 0), (O.PUSH_FOREACH, None),
             (O.ITER_NEXT_STORE_FAST, (2, "end")), (O.FAST, 2), (O.FAST_LIST_APPEND, 1),
             (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.FAST, 1),
             (O.RETURN, 1)]
PUSH_ROWS = [(O.BUILD_LIST, 0), (O.VAR_STORE, "acc"), (O.VAR, "src"), (O.PUSH_FOREACH, None),
             (O.ITER_NEXT, "end"), (O.VAR_LIST_APPEND, "acc"),
             (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.VAR, "acc"),
             (O.RETURN, 1)]

FOREACH_FORMS = {
    "fast slot": lambda src: run(FAST_ROWS, FAST_SPEC, src=src),
    "by name": compiled_list,
    "pushed": lambda src: run(PUSH_ROWS, LOOP_SPEC, src=src),
}


def raising_fn():
    """A compiled function of one argument raising it."""
    return function([(O.FAST, 0), (O.RAISE, 1)], params=("x",))


class ForEachDeliveryTest(LeakCheck, unittest.TestCase):
    def test_each_store_form(self):
        double = double_fn()
        cases = [
            ("map of a direct function", lambda: lib.map(double, range(4)), [0, 2, 4, 6]),
            ("filter's frame", lambda: lib.filter(double, [0, 1, 0, 2]), [1, 2]),
            ("map over a map", lambda: lib.map(double, lib.map(double, [1, 2])), [4, 8]),
            ("accumulate's frame", lambda: lib.accumulate([1, 2, 3], add_fn()), [1, 3, 6]),
            ("zip with a frame", lambda: lib.zip("ab", lib.map(double, [1, 2])), [("a", 2), ("b", 4)]),
            ("empty", lambda: lib.map(double, []), []),
        ]
        for name, make, expected in cases:
            for form, consume in FOREACH_FORMS.items():
                with self.subTest(name, form=form):
                    self.assertEqual(consume(make()), expected)

    def test_errors_at_the_first_and_a_later_item(self):
        # 12 // x fails at the zero.
        tens = function([(O.CONST, 12), (O.FAST, 0), operand("FLOOR_DIVIDE"), (O.RETURN, 1)], params=("x",))
        for at in (0, 2):
            items = [1, 2, 3, 4]
            items[at] = 0
            for form, consume in FOREACH_FORMS.items():
                with self.subTest(at=at, form=form):
                    m = lib.map(tens, iter(items))
                    with self.assertRaises(ZeroDivisionError):
                        consume(m)
                    # The map is usable again and goes on after the failed item.
                    self.assertEqual(consume(m), [12 // x for x in items[at + 1:]])
                    f = lib.filter(tens, iter(items))
                    with self.assertRaises(ZeroDivisionError):
                        consume(f)
                    with self.assertRaises(Boom):
                        consume(lib.map(raising_fn(), [Boom()]))

    def test_awaitable_and_async_fallbacks(self):
        double = double_fn()
        cases = [
            (lambda: lib.map(double, async_items([1, 2])), [2, 4]),
            (lambda: lib.map(slow_double, [1, 2]), [2, 4]),
            (lambda: lib.filter(double, async_items([0, 3])), [3]),
        ]
        for make, expected in cases:
            with self.subTest(make=make):
                self.assertEqual(compiled_list_async(make()), expected)

    def test_a_direct_predicate_on_items_and_awaitables(self):
        # A compiled predicate is called from the filter's step on plain
        # items; an awaitable item is awaited first, by the invoke step.
        double = double_fn()
        for form, consume in FOREACH_FORMS.items():
            with self.subTest(form):
                self.assertEqual(consume(lib.filter(double, [0, 1.5, "", "a", 0, (), 3])), [1.5, "a", 3])
        self.assertEqual(compiled_list_async(lib.filter(double, [now(0), now(2)])), [2])
        self.assertEqual(compiled_list_async(lib.filterfalse(double, [now(0), 1, now(2), 0])), [0, 0])

    def test_a_direct_predicate_waiting_when_the_consumer_is_dropped(self):
        class Pause:
            def __await__(self):
                yield "paused"
                return 1
        # (lambda (x) (await (Pause)) x): waits, then keeps every item.
        waits = function([(O.CONST, Pause()), (O.AWAIT, 1), (O.POP, 1), (O.FAST, 0), (O.RETURN, 1)],
                         params=("x",))
        first = 5.5
        before = sys.getrefcount(first)
        f = lib.filter(waits, iter([first, 6, 7]))
        coro = expression(LOOP_ROWS, LOOP_SPEC, src=f)()
        self.assertEqual(coro.send(None), "paused")
        del coro
        gc.collect()
        # The step's frames went with the consumer's chain: the filter is
        # idle again, its next step takes the next item, and nothing holds
        # the item the dropped step had.
        self.assertEqual(drive(expression(LOOP_ROWS, LOOP_SPEC, src=f)()), [6, 7])
        del f
        gc.collect()
        self.assertEqual(sys.getrefcount(first), before)

    def test_break_out_of_the_loop_and_drop(self):
        # (for x src (when x (break x))): the loop leaves after the first
        # truthy item; the map's function frame is long gone by then.
        rows = [(O.VAR, "src"), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "x"), (O.JUMP_FALSE, "next"), (O.VAR, "x"), (O.BREAK, 1),
                (O.LABEL, "next"), (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None),
                (O.RETURN, 1)]
        kept = 2.5
        before = sys.getrefcount(kept)
        m = lib.map(double_fn(), iter([0, 0, 5, kept]))
        self.assertEqual(run(rows, LOOP_SPEC, src=m), 10)
        del m
        gc.collect()
        self.assertEqual(sys.getrefcount(kept), before)

    def test_no_leaks(self):
        double = double_fn()
        for form, consume in FOREACH_FORMS.items():
            with self.subTest(form):
                self.assertNoLeak(lambda: consume(lib.map(double, range(5))), repeat=1000)
                self.assertNoLeak(lambda: consume(lib.filter(double, [0, 1, 2])), repeat=1000)
                def failing():
                    with self.assertRaises(Boom):
                        consume(lib.map(raising_fn(), [Boom()]))
                self.assertNoLeak(failing, repeat=500)


if __name__ == "__main__":
    unittest.main()
