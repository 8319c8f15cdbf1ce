"""Compiled generators stepped from host code: the synchronous Iterator that
iter() returns and the one-shot awaitables of anext, asend, athrow and aclose.

The Iterator runs each step to completion with suspension denied; the
awaitables may suspend on host awaitables the body awaits, and asyncio drives
them like its own. The generator bodies are assembled from rows: a fast slot
"note" (a host callable counting cleanups) and "aw" (an awaitable the body
awaits) are the parameters where a body needs them.
"""

import asyncio
import collections.abc
import gc
import inspect
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, spec
from tests.qelasm import run as run_rows
from tests.support import LeakCheck

NOTE = ((O.CALL_FAST, (0, 0)), (O.POP, 1))


def yields(*items, ret=None):
    """Rows yielding the items in turn (each sent value dropped), then
    returning ret; without items a yield that is jumped over keeps the
    code a generator."""
    rows = [] if items else [(O.JUMP, "end"), (O.YIELD_CONST, None), (O.LABEL, "end")]
    for item in items:
        rows += [(O.YIELD_CONST, item), (O.POP, 1)]
    return rows + [(O.RETURN_CONST, ret)]


def gen(rows, params=()):
    """A compiled generator function named "g" over the rows, its
    parameters in its first fast slots."""
    body = code(rows, spec(local=tuple(params)), name="g")
    return lib.FunctionSpec("g", lib.FormalsSpec(tuple(params)), body)(None, namespace())


def fin(body):
    """A finally region over body whose cleanup calls slot 0 (note), then a
    return of None (the value the region keeps)."""
    return [(O.PUSH_FINALLY, "fin"), *body, (O.CONST, None), (O.CLEAR_FINALLY, None),
            (O.LABEL, "fin"), *NOTE, (O.POP_FINALLY, None), (O.RETURN, 1)]


# yield 1, 2, 3 and return "done".
COUNT = yields(1, 2, 3, ret="done")
# v = yield "first"; w = yield v; yield w.
ECHO = [(O.YIELD_CONST, "first"), (O.YIELD, 1), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)]
# try: yield 1 except: yield "caught"; return "end".
CATCH = [(O.PUSH_TRY, "h"), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "end"),
         (O.LABEL, "h"), (O.YIELD_CONST, "caught"), (O.LABEL, "end"), (O.POP_TRY, None),
         (O.POP, 1), (O.RETURN_CONST, "end")]
# try: yield 1; yield 2 finally: note().
FINALLY = fin([(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1)])
# yield 1; yield (await aw) -- with a finally around it (note in slot 0).
AWAITS = fin([(O.YIELD_CONST, 1), (O.POP, 1), (O.FAST, 1), (O.AWAIT, 1), (O.YIELD, 1),
              (O.POP, 1)])


def probe_generators():
    """None when compiled generators can be made, else why not."""
    try:
        g = gen(COUNT)()
    except (NotImplementedError, SystemError) as exc:
        return str(exc)
    return None if type(g).__name__ == "AsyncGenerator" else "no AsyncGenerator"


MISSING = probe_generators()


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1


def run(aw):
    """Awaits aw in a fresh event loop."""
    async def main():
        return await aw
    return asyncio.run(main())


class Ticker:
    """A host awaitable that never finishes by itself and records its close."""

    def __init__(self):
        self.closed = 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"

    def send(self, value):
        return "tick"

    def throw(self, *args):
        raise args[0] if isinstance(args[0], BaseException) else args[0]()

    def close(self):
        # The collector may have cleared the instance when a cycle goes.
        self.closed = getattr(self, "closed", 0) + 1


@unittest.skipIf(MISSING, "compiled generators: %s" % MISSING)
class IteratorTest(unittest.TestCase, LeakCheck):
    def test_items_end_and_host_consumers(self):
        g = gen(COUNT)
        it = iter(g())
        self.assertEqual(type(it).__name__, "Iterator")
        self.assertIs(iter(it), it)
        self.assertIsInstance(it, collections.abc.Iterator)
        self.assertRegex(repr(it), r"^<qelvani iterator g at 0x[0-9a-f]+>$")
        self.assertEqual([next(it), next(it), next(it)], [1, 2, 3])
        with self.assertRaises(StopIteration) as stop:
            next(it)
        self.assertEqual(stop.exception.value, "done")
        self.assertRaises(StopIteration, next, it)
        self.assertEqual(list(iter(g())), [1, 2, 3])
        self.assertEqual([x for x in iter(g())], [1, 2, 3])
        self.assertEqual(list(zip(iter(g()), iter(g()))), [(1, 1), (2, 2), (3, 3)])

    def test_send_is_the_value_of_the_yield(self):
        it = iter(gen(ECHO)())
        self.assertEqual(next(it), "first")
        self.assertEqual(it.send(5), 5)
        self.assertIsNone(next(it))
        self.assertRaises(StopIteration, next, it)

    def test_send_before_start(self):
        it = iter(gen(COUNT)())
        with self.assertRaisesRegex(TypeError, "just-started async generator"):
            it.send(5)
        self.assertEqual(it.send(None), 1)

    def test_throw_caught_or_not(self):
        it = iter(gen(CATCH)())
        self.assertEqual(next(it), 1)
        self.assertEqual(it.throw(ValueError), "caught")
        with self.assertRaises(StopIteration) as stop:
            next(it)
        self.assertEqual(stop.exception.value, "end")
        it = iter(gen(COUNT)())
        next(it)
        with self.assertRaisesRegex(KeyError, "k"):
            it.throw(KeyError("k"))
        self.assertRaises(StopIteration, next, it)
        with self.assertRaisesRegex(KeyError, "after"):
            it.throw(KeyError("after"))

    def test_close_at_every_state(self):
        note = Counter()
        g = gen(FINALLY, ("note",))
        fresh = iter(g(note))
        self.assertIsNone(fresh.close())
        self.assertIsNone(fresh.close())
        self.assertRaises(StopIteration, next, fresh)
        self.assertEqual(note.calls, 0)
        at_yield = iter(g(note))
        self.assertEqual(next(at_yield), 1)
        self.assertIsNone(at_yield.close())
        self.assertEqual(note.calls, 1)
        self.assertIsNone(at_yield.close())
        self.assertEqual(note.calls, 1)
        done = iter(g(note))
        self.assertEqual(list(done), [1, 2])
        self.assertIsNone(done.close())
        self.assertEqual(note.calls, 2)

    def test_close_when_the_body_keeps_yielding(self):
        it = iter(gen(CATCH)())
        next(it)
        with self.assertRaisesRegex(RuntimeError, "^generator ignored GeneratorExit$"):
            it.close()
        self.assertRaises(StopIteration, next, it)

    def test_await_in_the_body_is_a_sync_violation(self):
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            note = Counter()
            it = iter(gen(AWAITS, ("note", "aw"))(note, fut))
            self.assertEqual(next(it), 1)
            # The await itself refuses to suspend in a frame that denies it.
            with self.assertRaisesRegex(lib.QelvaniSyncViolation,
                                        "^async suspension is not allowed in demand"):
                next(it)
            self.assertEqual(note.calls, 1)
            self.assertRaises(StopIteration, next, it)
        finally:
            loop.close()

    def test_async_steps_after_sync_ones_may_suspend(self):
        # The Iterator's steps deny suspension; that does not stay with the
        # generator once an async step takes over.
        ag = gen(AWAITS, ("note", "aw"))(Counter(), asyncio.sleep(0, "slept"))
        self.assertEqual(next(iter(ag)), 1)
        self.assertEqual(run(anext(ag)), "slept")

    def test_reentrant_step(self):
        holder = []
        rows = [(O.CALL_FAST, (0, 0)), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)]
        it = iter(gen(rows, ("step",))(lambda: next(holder[0])))
        holder.append(it)
        with self.assertRaisesRegex(ValueError, "^generator already executing$"):
            next(it)

    def test_dropped_while_suspended(self):
        note = Counter()
        it = iter(gen(FINALLY, ("note",))(note))
        next(it)
        del it
        gc.collect()
        self.assertEqual(note.calls, 1)

    def test_a_generator_iter_method_of_a_built_class(self):
        # Class building wraps the generator __iter__ in an IterFunction,
        # whose host call presents the generator through an Iterator.
        method = gen([(O.YIELD_CONST, "a"), (O.POP, 1), (O.YIELD_CONST, "b"), (O.POP, 1),
                      (O.RETURN_CONST, None)], ("self",))
        body = [(O.CONST2, (("C", ()), {"__iter__": method})), (O.BUILD_CLASS, None),
                (O.RETURN, 1)]
        cls = run_rows(body)
        self.assertEqual(list(cls()), ["a", "b"])
        self.assertEqual(type(iter(cls())).__name__, "Iterator")

    def test_compiled_for_each_over_an_iterator(self):
        # The Iterator's iteration slots step its generator inside the
        # consumer's drive; an exhausted Iterator ends the loop at once.
        rows = [(O.CONST, 0), (O.VAR_STORE, "acc"), (O.VAR, "it"), (O.PUSH_FOREACH, None),
                (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "acc"), (O.VAR, "x"), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2),
                (O.VAR_STORE, "acc"), (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None),
                (O.POP, 1), (O.VAR, "acc"), (O.RETURN, 1)]
        nspec = spec(local=("it", "x", "acc"))
        it = iter(gen(COUNT)())
        self.assertEqual(next(it), 1)
        self.assertEqual(run_rows(rows, nspec, it=it), 5)
        self.assertEqual(run_rows(rows, nspec, it=it), 0)
        self.assertRaises(StopIteration, next, it)

    def test_iteration_leaks_nothing(self):
        g = gen(COUNT)
        note = Counter()
        g2 = gen(FINALLY, ("note",))

        def rounds():
            list(iter(g()))
            it = iter(g2(note))
            next(it)
            it.close()
        self.assertNoLeak(rounds, repeat=2000)


@unittest.skipIf(MISSING, "compiled generators: %s" % MISSING)
class StepperTest(unittest.TestCase, LeakCheck):
    def test_anext_items_and_end(self):
        ag = gen(yields(7, (1, 2), ret="r"))()
        s = anext(ag)
        # The host's own anext awaitable answers the same.
        self.assertEqual((inspect.isawaitable(s), inspect.iscoroutine(s), asyncio.iscoroutine(s)),
                         (True, False, True))
        self.assertRegex(repr(s), r"^<async_generator_asend at 0x[0-9a-f]+>$")
        self.assertIsNone(s.close())
        ag = gen(yields(7, (1, 2), ret="r"))()
        self.assertEqual(run(anext(ag)), 7)
        self.assertEqual(run(ag.__anext__()), (1, 2))
        with self.assertRaises(StopAsyncIteration) as stop:
            run(anext(ag))
        self.assertEqual(stop.exception.args, ("r",))
        with self.assertRaises(StopAsyncIteration) as stop:
            run(anext(gen(yields())()))
        self.assertEqual(stop.exception.args, ())

    def test_async_for_in_a_task_with_sleeps(self):
        note = Counter()
        g = gen(AWAITS, ("note", "aw"))

        async def main():
            out = []
            async for x in g(note, asyncio.sleep(0, "after sleep")):
                out.append(x)
            return out
        self.assertEqual(asyncio.run(main()), [1, "after sleep"])
        self.assertEqual(note.calls, 1)

    def test_gather_over_generators(self):
        g = gen(AWAITS, ("note", "aw"))
        note = Counter()

        async def first_two(delay, tag):
            ag = g(note, asyncio.sleep(delay, tag))
            return [await anext(ag), await anext(ag)]

        async def main():
            return await asyncio.gather(first_two(0.002, "a"), first_two(0.001, "b"))
        self.assertEqual(asyncio.run(main()), [[1, "a"], [1, "b"]])

    def test_a_stepper_is_used_once(self):
        ag = gen(COUNT)()

        async def main():
            s = anext(ag)
            await s
            await s
        with self.assertRaisesRegex(RuntimeError,
                                    r"^cannot reuse already awaited __anext__\(\)/asend\(\)$"):
            asyncio.run(main())
        closer = ag.aclose()
        run(closer)
        with self.assertRaisesRegex(RuntimeError,
                                    r"^cannot reuse already awaited aclose\(\)/athrow\(\)$"):
            run(closer)

    def test_every_entry_of_a_spent_stepper(self):
        # A spent stepper steps nothing: every entry but close() fails with
        # the reuse error of the kind it has once that entry stored its value
        # or throw. send() makes it a sending stepper again after its first
        # step, throw() a throwing one; aclose's stays a closing one. Before
        # the first step a throwing stepper refuses a non-None send outright.
        N = "cannot reuse already awaited __anext__()/asend()"
        A = "cannot reuse already awaited aclose()/athrow()"
        J = "can't send non-None value to a just-started coroutine"

        def stepped(make):
            def spend(g):
                s = make(g)
                with self.assertRaises(StopIteration):
                    s.send(None)
                return s
            return spend

        def closed(make):
            def spend(g):
                s = make(g)
                self.assertIsNone(s.close())
                return s
            return spend

        def thrown_into(g):
            s = g.__anext__()
            with self.assertRaises(StopIteration):
                s.throw(ValueError("v"))
            return s
        # Whether the generator CATCH is first stepped to its first yield
        # (which catches everything, a close included), and how the stepper
        # is made and spent.
        kinds = {
            "anext": (False, stepped(lambda g: g.__anext__())),
            "asend": (False, stepped(lambda g: g.asend(None))),
            "athrow": (True, stepped(lambda g: g.athrow(ValueError("v")))),
            "aclose": (False, stepped(lambda g: g.aclose())),
            "anext after throw()": (True, thrown_into),
            "anext closed unstepped": (True, closed(lambda g: g.__anext__())),
            "athrow closed unstepped": (True, closed(lambda g: g.athrow(ValueError("v")))),
            "aclose closed unstepped": (True, closed(lambda g: g.aclose())),
        }
        entries = {
            "__next__": lambda s, value: s.__next__(),
            "await": lambda s, value: run(s),
            "send(None)": lambda s, value: s.send(None),
            # A task steps the stepper through its send slot with None.
            "task": lambda s, value: asyncio.run(s),
            "send(value)": lambda s, value: s.send(value),
            "throw": lambda s, value: s.throw(KeyError("k")),
        }
        table = {  # __next__, await, send(None), task, send(value), throw
            "anext": (N, N, N, N, N, A),
            "asend": (N, N, N, N, N, A),
            "athrow": (A, A, N, N, N, A),
            "aclose": (A, A, A, A, A, A),
            "anext after throw()": (A, A, N, N, N, A),
            "anext closed unstepped": (N, N, N, N, N, A),
            "athrow closed unstepped": (A, A, A, A, J, A),
            "aclose closed unstepped": (A, A, A, A, J, A),
        }

        class Sent:
            pass

        def next_outcome(g):
            try:
                return ("item", run(anext(g)))
            except StopAsyncIteration as stop:
                return ("end", stop.args)
        for kind, (started, spend) in kinds.items():
            for (entry, enter), message in zip(entries.items(), table[kind]):
                with self.subTest(kind=kind, entry=entry):
                    g, control = gen(CATCH)(), gen(CATCH)()
                    if started:
                        run(anext(g))
                        run(anext(control))
                    s = spend(g)
                    spend(control)
                    value = Sent()
                    sent = weakref.ref(value)
                    with self.assertRaises(RuntimeError) as cm:
                        enter(s, value)
                    self.assertEqual(str(cm.exception), message)
                    del value, cm
                    # The spent stepper keeps nothing it was given, and
                    # closing it is a no-op however often it is done.
                    self.assertIsNone(sent())
                    self.assertEqual(gc.get_referents(s), [])
                    self.assertIsNone(s.close())
                    self.assertIsNone(s.close())
                    # Nothing reached the generator.
                    self.assertEqual(next_outcome(g), next_outcome(control))

    def test_aclose(self):
        note = Counter()
        ag = gen(FINALLY, ("note",))(note)
        self.assertEqual(run(anext(ag)), 1)
        self.assertIsNone(run(ag.aclose()))
        self.assertEqual(note.calls, 1)
        self.assertIsNone(run(ag.aclose()))
        self.assertRaises(StopAsyncIteration, run, anext(ag))
        self.assertEqual(note.calls, 1)
        fresh = gen(FINALLY, ("note",))(note)
        self.assertIsNone(run(fresh.aclose()))
        self.assertRaises(StopAsyncIteration, run, anext(fresh))
        self.assertEqual(note.calls, 1, "a body closed before it started runs nothing")
        stubborn = gen(CATCH)()
        run(anext(stubborn))
        with self.assertRaisesRegex(RuntimeError, "^async generator ignored GeneratorExit$"):
            run(stubborn.aclose())

    def test_athrow(self):
        ag = gen(CATCH)()
        run(anext(ag))
        self.assertEqual(run(ag.athrow(ValueError)), "caught")
        ag = gen(COUNT)()
        run(anext(ag))
        with self.assertRaisesRegex(ValueError, "v"):
            run(ag.athrow(ValueError("v")))
        self.assertRaises(StopAsyncIteration, run, anext(ag))

    def test_asend(self):
        ag = gen(ECHO)()
        self.assertEqual(run(ag.asend(None)), "first")
        self.assertEqual(run(ag.asend(5)), 5)
        fresh = gen(ECHO)()
        with self.assertRaisesRegex(TypeError, "just-started async generator"):
            run(fresh.asend(5))
        started = gen(ECHO)()
        run(anext(started))
        s = anext(started)
        with self.assertRaises(StopIteration) as stop:
            s.send(5)
        self.assertEqual(stop.exception.value, 5)

    def test_close_a_stepper_suspended_on_a_host_awaitable(self):
        note = Counter()
        ticker = Ticker()
        ag = gen(AWAITS, ("note", "aw"))(note, ticker)
        run(anext(ag))
        s = anext(ag)
        self.assertEqual(s.send(None), "tick")
        self.assertEqual(s.send(None), "tick")
        self.assertIsNone(s.close())
        self.assertEqual((ticker.closed, note.calls), (1, 1))
        self.assertRaises(StopAsyncIteration, run, anext(ag))

    def test_a_stepper_dropped_while_suspended(self):
        # The drive is abandoned: the awaitable is closed and the body's
        # finally runs once.
        note = Counter()
        ticker = Ticker()
        ag = gen(AWAITS, ("note", "aw"))(note, ticker)
        run(anext(ag))
        s = anext(ag)
        self.assertEqual(s.send(None), "tick")
        del s
        self.assertEqual((ticker.closed, note.calls), (1, 1))
        self.assertRaises(StopAsyncIteration, run, anext(ag))

    def test_a_suspended_stepper_in_a_cycle(self):
        # The awaitable holds the stepper, which holds the generator, whose
        # context holds the awaitable: the collector breaks the cycle.
        note = Counter()
        ticker = Ticker()
        ag = gen(AWAITS, ("note", "aw"))(note, ticker)
        run(anext(ag))
        ticker.stepper = anext(ag)
        self.assertEqual(ticker.stepper.send(None), "tick")
        del ag, ticker
        gc.collect()
        self.assertEqual(note.calls, 1)

    def test_cancelled_by_a_timeout(self):
        note = Counter()
        ag = gen(AWAITS, ("note", "aw"))(note, asyncio.sleep(10))

        async def main():
            await anext(ag)
            with self.assertRaises(TimeoutError):
                await asyncio.wait_for(anext(ag), 0.01)
        asyncio.run(main())
        self.assertEqual(note.calls, 1)

    def test_stepping_leaks_nothing(self):
        g = gen(AWAITS, ("note", "aw"))
        note = Counter()

        def rounds():
            ag = g(note, asyncio.sleep(0))
            s = anext(ag)
            try:
                s.send(None)
            except StopIteration:
                pass
            s = anext(ag)
            s.send(None)
            s.close()
        self.assertNoLeak(rounds, repeat=2000)


if __name__ == "__main__":
    unittest.main()
