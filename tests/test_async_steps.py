"""Items of a compiled async generator taken by host steps.

Each item leaves the one-shot stepper's next slot as the value of a
StopIteration. An await of Python code takes it out and drops it at once, so
the awaits use one such exception for item after item while nothing else
holds or marks it; any other host step gets an exception of its own. Between
host steps the body waits at its yield in the generator's own context. These
tests check that every item arrives exactly, that an exception host code kept
or marked is never changed by a later item, that an item and its generator
live exactly as long as with the host's own async generator, that whatever
steps, sends to, throws into or closes the generator next finds it as parked
at that yield, and that nothing is held on to.
"""

import asyncio
import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O
from tests.support import LeakCheck
from tests.test_generators import agen, yields


def run(coro):
    """Steps a coroutine that never waits to its end; returns its value."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


async def collect(g):
    return [x async for x in g]


def step(g):
    """The StopIteration one step of g's __anext__ awaitable ends with."""
    aw = g.__anext__()
    try:
        aw.__next__()
    except StopIteration as stop:
        return stop
    raise AssertionError("the step did not end")


class ItemTest(unittest.TestCase):
    def test_every_item_arrives_as_it_was_yielded(self):
        # A tuple, an exception instance and None are items like any other.
        err = KeyError("item")
        items = [1, (2, 3), (), err, None, [4], "five"]
        got = run(collect(agen(yields(*items))))
        self.assertEqual(got, items)
        self.assertIs(got[3], err)

    def test_kept_or_marked_stop_is_never_reused(self):
        g = agen(yields("a", "b", "c", "d"))
        kept = step(g)
        marked = step(g)
        marked.add_note("kept by the host")
        marked_value = marked.value
        del marked
        later = step(g)
        self.assertEqual((kept.value, kept.args), ("a", ("a",)))
        self.assertEqual(marked_value, "b")
        self.assertEqual((later.value, later.args), ("c", ("c",)))
        self.assertIsNone(getattr(later, "__notes__", None))
        self.assertEqual(run(collect(g)), ["d"])
        self.assertEqual((kept.value, later.value), ("a", "c"))

    def test_stop_seen_at_an_await_is_never_reused(self):
        # A monitoring callback sees each item's StopIteration at the await
        # that takes it out: the one it keeps and the one it marks must stay
        # as they were, and no later item's exception carries the mark.
        mon = sys.monitoring
        tool = next(i for i in range(6) if mon.get_tool(i) is None)
        items = ["a", "b", "c", "d"]
        seen, kept = [], []

        async def take_all(g):
            out = []
            for _ in items:
                out.append(await g.__anext__())
            return out

        def on_raise(code, offset, exc):
            if code is not take_all.__code__ or type(exc) is not StopIteration:
                return
            # A copy: holding the exception's own args tuple would keep it
            # from being reused.
            seen.append((exc.value, list(exc.args), getattr(exc, "__notes__", None)))
            if len(seen) == 1:
                kept.append(exc)
            elif len(seen) == 2:
                exc.add_note("seen at the await")
        mon.use_tool_id(tool, "stop reuse test")
        try:
            mon.register_callback(tool, mon.events.RAISE, on_raise)
            mon.set_events(tool, mon.events.RAISE)
            got = run(take_all(agen(yields(*items))))
        finally:
            mon.set_events(tool, 0)
            mon.register_callback(tool, mon.events.RAISE, None)
            mon.free_tool_id(tool)
        self.assertEqual(got, items)
        self.assertEqual(seen, [(x, [x], None) for x in items])
        self.assertEqual((kept[0].value, kept[0].args), ("a", ("a",)))

    def test_items_are_held_only_by_the_consumer(self):
        # Once taken, an item is the consumer's alone: nothing of the steps
        # keeps it, and the next item does not release it.
        class Item:
            pass
        made = [Item() for _ in range(3)]
        # The body yields made[0], made[1], made[2]: its code holds no item.
        rows = []
        for k in range(3):
            rows += [(O.VAR, "made"), (O.CONST, k), (O.ITEM, 0), (O.YIELD, 1), (O.POP, 1)]
        g = agen(rows + [(O.RETURN_CONST, None)], made=made)
        got = run(collect(g))
        del g
        self.assertEqual([id(x) for x in got], [id(x) for x in made])
        for x in got:
            # made, got, x and the call's argument
            self.assertEqual(sys.getrefcount(x), 4)


class Item:
    """An item whose life a weak reference watches."""


def fresh_items(n):
    """Rows yielding n new objects made by the namespace's `make`: nothing
    of the body or its namespace holds an item it yielded."""
    rows = []
    for _ in range(n):
        rows += [(O.CALL_VAR, ("make", 0)), (O.YIELD, 1), (O.POP, 1)]
    return rows + [(O.RETURN_CONST, None)]


def host_agen(make, keep, n):
    """The host's own async generator doing what fresh_items(n) does; it
    holds `keep` as the compiled one's namespace does."""
    async def g(keep):
        for _ in range(n):
            yield make()
    return g(keep)


def compiled_agen(make, keep, n):
    return agen(fresh_items(n), make=make, keep=keep)


def lifetimes(make_agen, scenario, n=3):
    """Runs scenario(take, mark) over a generator of n fresh items; `take()`
    hands the scenario the only reference to the generator, `mark()` records
    which items, and whether the generator itself, are alive at that point.
    The collector stays off: only reference counts free anything."""
    refs = []

    def make():
        item = Item()
        refs.append(weakref.ref(item))
        return item
    keep = Item()
    box = [make_agen(make, keep, n)]
    generator = weakref.ref(keep)
    del keep
    marks = []

    def mark():
        marks.append(tuple(r() is not None for r in refs) + (generator() is not None,))
    gc.disable()
    try:
        scenario(box.pop, mark)
    finally:
        gc.enable()
    return marks


def value_of(aw):
    """The item one step of aw ends with, caught in this frame."""
    try:
        next(aw)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the step did not end")


class ItemLifetimeTest(unittest.TestCase):
    """An item, and the generator that yielded it, live exactly as long as
    with the host's own async generator, however host code steps it: the
    StopIteration that carried the item out holds it no longer than that
    code keeps the exception, and neither the exception nor its traceback
    (the stepping frames, their locals, the generator) outlive that. The
    generators are dropped while they wait at a yield, as an exhausted
    compiled generator is freed only by the collector."""

    def check(self, scenario):
        self.assertEqual(lifetimes(compiled_agen, scenario), lifetimes(host_agen, scenario))

    def test_plain_steps(self):
        def kept_stepper(take, mark):
            g = take()
            aw = g.__anext__()
            try:
                aw.send(None)
            except StopIteration as stop:
                item = stop.value
            mark()
            del item
            mark()
            del g, aw
            mark()

        def helper_frames(take, mark):
            g = take()
            item = value_of(g.__anext__())
            mark()
            del item
            mark()
            stop = step(g)
            mark()
            item = stop.value
            del stop
            mark()
            del item
            mark()
            del g
            mark()

        def generator_in_a_finished_frame(take, mark):
            # The step's traceback holds first()'s frame, whose local is
            # the only reference to the generator, waiting at a yield.
            def first():
                g = take()
                try:
                    g.__anext__().send(None)
                except StopIteration as stop:
                    return stop.value
            item = first()
            mark()
            del item
            mark()

        for scenario in (kept_stepper, helper_frames, generator_in_a_finished_frame):
            with self.subTest(scenario.__name__):
                self.check(scenario)

    def test_awaits_under_asyncio(self):
        # asyncio closes a host generator dropped at a yield later, in a
        # task of its own, so these keep theirs to the end.
        def awaits(body):
            def scenario(take, mark):
                asyncio.run(body(take(), mark))
            scenario.__name__ = body.__name__
            return scenario

        @awaits
        async def awaited(g, mark):
            x = await g.__anext__()
            mark()
            del x
            mark()

        @awaits
        async def kept_stepper(g, mark):
            aw = g.__anext__()
            x = await aw
            mark()
            del x
            mark()
            x = await anext(g)
            mark()
            del x, aw
            mark()

        @awaits
        async def async_for(g, mark):
            async for x in g:
                mark()
                break
            mark()
            del x
            mark()

        @awaits
        async def in_a_task(g, mark):
            x = await asyncio.create_task(anext(g))
            mark()
            del x
            mark()

        for scenario in (awaited, kept_stepper, async_for, in_a_task):
            with self.subTest(scenario.__name__):
                self.check(scenario)


class HostThenCompiledTest(unittest.TestCase):
    """A generator the host stepped last waits at its yield in its own
    context; whatever steps it next finds it there as parked at that yield."""

    # x = yield 1; y = yield x; yield y
    ECHO = [(O.YIELD_CONST, 1), (O.YIELD, 1), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)]

    def test_a_send_through_a_delegation_reaches_the_yield(self):
        g = agen(self.ECHO)
        relay = agen([(O.VAR, "g"), (O.YIELD_FROM, None), (O.RETURN_CONST, None)], g=g)
        r = iter(relay)
        self.assertEqual(next(r), 1)
        # The host steps the delegate itself between two steps of the relay.
        self.assertIsNone(next(iter(g)))
        self.assertEqual(r.send("v"), "v")
        with self.assertRaises(StopIteration):
            next(r)

    def test_compiled_loop_after_async_steps(self):
        from tests.test_generators import consume
        g = agen(yields(1, 2, 3, 4))
        self.assertEqual(run(g.__anext__()), 1)
        self.assertEqual(run(g.asend(None)), 2)
        self.assertEqual(consume(g), [3, 4])

    def test_a_step_from_inside_its_own_step_is_refused(self):
        # The body, resumed by the host at its yield, asks for its own next
        # item: refused, as any step of a generator already running is.
        def reenter():
            try:
                next(iter(g))
            except RuntimeError as exc:
                return str(exc)
        rows = [(O.YIELD_CONST, 1), (O.POP, 1), (O.CALL_VAR, ("reenter", 0)), (O.YIELD, 1), (O.POP, 1),
                (O.RETURN_CONST, None)]
        for label, step in (("iterator", lambda: next(iter(g))), ("anext", lambda: run(g.__anext__()))):
            with self.subTest(label):
                g = agen(rows, reenter=reenter)
                self.assertEqual(step(), 1)
                self.assertEqual(step(), "async generator already being iterated")

    def test_throw_and_close_after_a_host_step(self):
        # try: yield 1 except KeyError: yield "caught"
        rows = [(O.PUSH_TRY, "h"), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                (O.LABEL, "h"), (O.YIELD_CONST, "caught"), (O.LABEL, "e"), (O.POP_TRY, None),
                (O.RETURN_CONST, None)]
        g = agen(rows)
        self.assertEqual(run(g.__anext__()), 1)
        self.assertEqual(run(g.athrow(KeyError("k"))), "caught")
        self.assertIsNone(run(g.aclose()))
        with self.assertRaises(StopAsyncIteration):
            run(g.__anext__())


class LeakTest(LeakCheck, unittest.TestCase):
    def test_async_for_leaks_nothing(self):
        self.assertNoLeak(lambda: run(collect(agen(yields(1, (2,), [3])))), repeat=2000)

    def test_generators_dropped_at_a_yield_leak_nothing(self):
        # Stepped once by the host, synchronously or not, then dropped: the
        # body waiting at its yield is closed and everything goes.
        def sync_step():
            next(iter(agen(yields(1, 2))))

        def async_step():
            run(agen(yields(1, 2)).__anext__())
        for label, fn in (("iterator", sync_step), ("anext", async_step), ("list", lambda: list(agen(yields(1, 2))))):
            with self.subTest(label):
                self.assertNoLeak(fn, repeat=2000)

    def test_item_steps_leak_nothing(self):
        # Each way of taking items, the exception kept or not, the stepper
        # kept or not: nothing stays behind per item.
        async def awaits(g):
            aw = g.__anext__()
            return [await g.__anext__(), await anext(g), await aw, await g.asend(None)]

        def plain(g):
            aw = g.__anext__()
            try:
                aw.send(None)
            except StopIteration as stop:
                first = stop.value
            return first, step(g).value, run(g.__anext__())
        cases = {
            "awaits": lambda: run(awaits(agen(yields(1, (2,), [3], "4", None)))),
            "async for": lambda: run(collect(agen(yields(1, (2,), [3])))),
            "plain steps": lambda: plain(agen(yields(1, (2,), [3], "4"))),
        }
        for label, fn in cases.items():
            with self.subTest(label):
                self.assertNoLeak(fn, repeat=2000)

    def test_items_allocate_nothing(self):
        # Measured from inside the iteration: between item 300 and item
        # 1300 (both ints of their own) the block count does not move.
        i, n = range(2)
        count = [(O.FAST_STORE_CONST, (i, 0, 0, 0)), (O.PUSH_LOOP, None),
                 (O.CHECK_COMPARE_FAST, (lib.Compare.LT, i, n, "done")), (O.YIELD_FAST, i),
                 (O.POP, 1), (O.FAST_INPLACE_CONST, (lib.Operand.ADD, i, 1, 0)), (O.CONTINUE, 0),
                 (O.LABEL, "done"), (O.POP_LOOP, None), (O.RETURN, 1)]
        marks = [0, 0]

        async def total(g):
            s = 0
            async for x in g:
                s += x
                if x == 300 or x == 1300:
                    marks[x == 1300] = sys.getallocatedblocks()
            return s
        self.assertEqual(run(total(agen(count, i=0, n=1400))), sum(range(1400)))
        self.assertLessEqual(abs(marks[1] - marks[0]), 1)


if __name__ == "__main__":
    unittest.main()
