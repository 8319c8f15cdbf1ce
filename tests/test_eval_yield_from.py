"""YIELD_FROM: a compiled generator delegating to lists, host iterators and
generators, host async iterators and generators, compiled generators and
callables that make them; sends, throws and closes reaching the delegate;
the refusals; the demand path; and what a delegation leaves behind."""

import asyncio
import gc
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

END = [(O.RETURN_CONST, None)]


def compiled(rows, params=(), name="gen", local=()):
    """A compiled function whose code is named name: params are its first
    fast slots, then the extra locals."""
    c = code(rows, spec(local=tuple(params) + tuple(local)), name=name)
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), c)(None, namespace())


def delegating(*before, after=()):
    """gen(d): the rows `before`, then yield from d, then yield "after" (or
    the rows `after`) -- a generator whose only delegation is its argument."""
    rows = [*before, (O.FAST, 0), (O.YIELD_FROM, None)]
    rows += list(after) or [(O.YIELD_CONST, "after"), (O.POP, 1)]
    return compiled(rows + END, params=("d",), name="gen")


def leaf(values, name="leaf"):
    """A compiled generator function of no arguments yielding the values."""
    rows = []
    for v in values:
        rows += [(O.YIELD_CONST, v), (O.POP, 1)]
    return compiled(rows + [(O.RETURN_CONST, "leaf-return")], name=name)


def recording(name="rec"):
    """rec(log): yields 1 and 2, appending each value sent back to log, and
    returns "ret" -- a compiled generator that shows what reaches it."""
    rows = [(O.YIELD_CONST, 1), (O.FAST_LIST_APPEND, 0),
            (O.YIELD_CONST, 2), (O.FAST_LIST_APPEND, 0),
            (O.RETURN_CONST, "ret")]
    return compiled(rows, params=("log",), name=name)


def collector():
    """collect(g, out): a compiled coroutine that runs a for-each over g,
    appending every item to out, and returns out."""
    g, out, x = range(3)
    rows = [(O.FAST, g), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "done")),
            (O.FAST, x), (O.FAST_LIST_APPEND, out),
            (O.CONTINUE, 0),
            (O.LABEL, "done"),
            (O.POP_FOREACH, None), (O.POP, 1),
            (O.RETURN_FAST, out)]
    return compiled(rows, params=("g", "out"), local=("x",), name="collect")


def relayed(g, depth):
    """g behind `depth` compiled generators, each delegating to the next."""
    relay = compiled([(O.FAST, 0), (O.YIELD_FROM, None), *END], params=("d",), name="relay")
    for _ in range(depth):
        g = relay(g)
    return g


def compiled_list(agen):
    """The items of agen as a compiled for-each sees them."""
    return drive(collector()(agen, []))


def host_gen(log, ret="host-return"):
    """A host generator yielding 1 and 2, logging what is sent to it."""
    log.append((yield 1))
    log.append((yield 2))
    return ret


class Agen:
    """A host async iterator without asend: its steps wait one loop turn
    when `wait` is set."""

    def __init__(self, values, wait=False):
        self.values = list(values)
        self.wait = wait

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.wait:
            await asyncio.sleep(0)
        if not self.values:
            raise StopAsyncIteration
        return self.values.pop(0)


async def host_agen(log, wait=True):
    """A host async generator yielding 1 and 2, logging what is sent and
    thrown into it; each step waits a loop turn first when `wait` is set."""
    for v in (1, 2):
        if wait:
            await asyncio.sleep(0)
        try:
            log.append((yield v))
        except ValueError as exc:
            log.append(("caught", exc.args[0]))
            log.append((yield "recovered"))


async def async_items(agen, sends=()):
    """The items of agen under asyncio: asend of each value of sends in turn
    (None when they run out) until it stops."""
    out = []
    sends = iter(sends)
    value = None
    while True:
        try:
            out.append(await agen.asend(value))
        except StopAsyncIteration:
            return out
        value = next(sends, None)


class SyncDelegateTest(unittest.TestCase):
    def test_list_yields_each_element_and_pushes_nothing(self):
        # The marker below the delegate is what the code sees after it.
        gen = delegating((O.CONST, "marker"), after=[(O.YIELD, 1), (O.POP, 1)])
        for consume in (list, compiled_list):
            with self.subTest(consumer=consume.__name__):
                self.assertEqual(consume(gen([1, 2, 3])), [1, 2, 3, "marker"])
                self.assertEqual(consume(gen([])), ["marker"])

    def test_host_iterables(self):
        cases = [
            ("tuple", (1, 2), [1, 2]),
            ("range", range(3), [0, 1, 2]),
            ("dict keys", {"a": 1, "b": 2}, ["a", "b"]),
            ("iterator", iter([4, 5]), [4, 5]),
            ("string", "ab", ["a", "b"]),
        ]
        for name, delegate, items in cases:
            with self.subTest(name):
                self.assertEqual(list(delegating()(delegate)), items + ["after"])

    def test_non_none_send_to_a_list_iterator(self):
        it = iter(delegating()([1, 2]))
        self.assertEqual(next(it), 1)
        self.assertEqual(it.send(None), 2)
        it = iter(delegating()([1, 2]))
        next(it)
        with self.assertRaisesRegex(TypeError, r"^send\(\) to sync iterator only accepts None$"):
            it.send(5)

    def test_host_generator_gets_sent_values_and_its_return_is_dropped(self):
        log = []
        gen = delegating((O.CONST, "below"), after=[(O.YIELD, 1), (O.POP, 1)])
        it = iter(gen(host_gen(log)))
        self.assertEqual([next(it), it.send("a"), it.send("b")], [1, 2, "below"])
        self.assertEqual(log, ["a", "b"])
        with self.assertRaises(StopIteration):
            next(it)

    def test_throw_into_host_generator(self):
        def catching(log):
            try:
                yield 1
            except ValueError as exc:
                log.append(exc.args[0])
                yield "caught"
            yield 2

        log = []
        it = iter(delegating()(catching(log)))
        self.assertEqual(next(it), 1)
        self.assertEqual(it.throw(ValueError("boom")), "caught")
        self.assertEqual(list(it), [2, "after"])
        self.assertEqual(log, ["boom"])

    def test_throw_that_ends_the_host_generator_continues_after(self):
        def returning():
            try:
                yield 1
            except ValueError:
                return "ignored"

        it = iter(delegating()(returning()))
        next(it)
        self.assertEqual(it.throw(ValueError("x")), "after")

    def test_throw_into_list_delegate_propagates(self):
        it = iter(delegating()([1, 2]))
        next(it)
        with self.assertRaisesRegex(ValueError, "^into a list$"):
            it.throw(ValueError("into a list"))

    def test_close_closes_the_host_generator_once(self):
        log = []

        def guarded():
            try:
                yield 1
                yield 2
            finally:
                log.append("finally")

        inner = guarded()
        it = iter(delegating()(inner))
        self.assertEqual(next(it), 1)
        it.close()
        self.assertEqual(log, ["finally"])
        self.assertIsNone(inner.gi_frame)

    def test_delegation_inside_a_with_block(self):
        # The manager's exit and the delegate's finally run once however the
        # delegation ends: closed, exhausted, or by a throw that passes.
        log = []

        class Manager:
            def __enter__(self):
                log.append("enter")

            def __exit__(self, exc_type, exc, tb):
                log.append(("exit", exc_type and exc_type.__name__))

        def inner():
            try:
                yield 1
                yield 2
            finally:
                log.append("inner finally")

        rows = [(O.FAST, 1), (O.PUSH_WITH, None),
                (O.FAST, 0), (O.YIELD_FROM, None), (O.CONST, "body"),
                (O.POP_WITH, None), (O.POP, 1),
                (O.YIELD_CONST, "after"), (O.POP, 1), *END]
        gen = compiled(rows, params=("d", "cm"))

        def closed(it):
            next(it)
            it.close()

        def thrown(it):
            next(it)
            with self.assertRaisesRegex(KeyError, "x"):
                it.throw(KeyError("x"))

        cases = [
            ("close", closed, "GeneratorExit"),
            ("exhausted", lambda it: self.assertEqual(list(it), [1, 2, "after"]), None),
            ("throw", thrown, "KeyError"),
        ]
        for name, end, exit_type in cases:
            with self.subTest(name):
                log.clear()
                end(iter(gen(inner(), Manager())))
                self.assertEqual(log, ["enter", "inner finally", ("exit", exit_type)])

    def test_error_in_the_delegate_reaches_a_try_around_yield_from(self):
        def failing():
            yield 1
            raise KeyError("inner")

        rows = [(O.PUSH_TRY, "handler"),
                (O.FAST, 0), (O.YIELD_FROM, None),
                (O.CONST, None), (O.CLEAR_TRY, None), (O.JUMP, "out"),
                (O.LABEL, "handler"),
                (O.YIELD_CONST, "handled"),
                (O.LABEL, "out"),
                (O.POP_TRY, None), (O.POP, 1),
                *END]
        gen = compiled(rows, params=("d",), name="gen")
        self.assertEqual(list(gen(failing())), [1, "handled"])


class CallableAndRefusalTest(unittest.TestCase):
    def test_callable_is_called_for_its_generator(self):
        log = []
        self.assertEqual(list(delegating()(lambda: host_gen(log))), [1, 2, "after"])
        self.assertEqual(list(delegating()(leaf(["x", "y"]))), ["x", "y", "after"])

    def test_refusals(self):
        async def host_coro():
            return 1

        plain = compiled([(O.RETURN_CONST, 1)], name="plain")
        cases = [
            ("callable returning a number", lambda: 5, TypeError,
             r"^yield-from callable did not return a generator$"),
            ("int", 7, TypeError,
             r"^yield from requires an iterable or async iterable; got 'int' object$"),
            ("None", None, TypeError,
             r"^yield from requires an iterable or async iterable; got 'NoneType' object$"),
            ("host coroutine", host_coro, TypeError, r"^coroutine object is not async iterable$"),
            ("compiled coroutine", plain(), TypeError, r"^coroutine object is not async iterable$"),
            ("function making a coroutine", plain, TypeError,
             r"^coroutine object is not async iterable$"),
            ("defer", lib.defer(lambda: [1, 2]), TypeError,
             r"^coroutine object is not async iterable$"),
        ]
        for name, delegate, exc, message in cases:
            with self.subTest(name):
                if name == "host coroutine":
                    delegate = delegate()
                with self.assertRaisesRegex(exc, message) as cm:
                    list(delegating()(delegate))
                if name == "host coroutine":
                    delegate.close()
                # Raised at the YIELD_FROM instruction of gen.
                record = cm.exception.__qelvani_dynchain__[0]
                self.assertEqual((record["name"], record["pc"]), ("gen", 1))

    def test_callable_that_raises(self):
        def boom():
            raise LookupError("no generator")

        with self.assertRaisesRegex(LookupError, "^no generator$"):
            list(delegating()(boom))


class CompiledDelegateTest(unittest.TestCase):
    def test_spans_spliced_and_inner_yields_reemitted(self):
        for consume in (list, compiled_list):
            with self.subTest(consumer=consume.__name__):
                self.assertEqual(consume(delegating()(leaf([1, 2, 3])())), [1, 2, 3, "after"])

    def test_chain_of_delegations(self):
        self.assertEqual(compiled_list(relayed(leaf(range(5))(), 10)), list(range(5)))
        self.assertEqual(list(relayed(leaf(["a"])(), 10)), ["a"])

    def test_send_reaches_the_compiled_delegate(self):
        gen = delegating((O.CONST, "below"), after=[(O.YIELD, 1), (O.POP, 1)])
        for depth in (0, 3):
            with self.subTest(relays=depth):
                log = []
                it = iter(gen(relayed(recording()(log), depth)))
                self.assertEqual([next(it), it.send("a"), it.send("b")], [1, 2, "below"])
                self.assertEqual(log, ["a", "b"])

    def test_throw_reaches_the_compiled_delegate(self):
        # inner: try: yield 1 except ValueError: yield "caught"
        inner_rows = [(O.PUSH_TRY, "handler"),
                      (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "out"),
                      (O.LABEL, "handler"),
                      (O.YIELD_CONST, "caught"),
                      (O.LABEL, "out"),
                      (O.POP_TRY, None), (O.POP, 1),
                      (O.RETURN_CONST, None)]
        inner = compiled(inner_rows, name="inner")
        for depth in (0, 3):
            with self.subTest(relays=depth):
                it = iter(delegating()(relayed(inner(), depth)))
                self.assertEqual(next(it), 1)
                self.assertEqual(it.throw(ValueError("boom")), "caught")
                self.assertEqual(list(it), ["after"])

    def test_throw_the_delegate_lets_pass_reaches_the_outer_body(self):
        it = iter(delegating()(leaf([1, 2])()))
        next(it)
        with self.assertRaisesRegex(ValueError, "^boom$"):
            it.throw(ValueError("boom"))

    def test_error_in_the_delegate_reaches_a_try_around_yield_from(self):
        failing = compiled([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, KeyError), (O.RAISE, 1)],
                           name="failing")
        rows = [(O.PUSH_TRY, "handler"),
                (O.FAST, 0), (O.YIELD_FROM, None),
                (O.CONST, None), (O.CLEAR_TRY, None), (O.JUMP, "out"),
                (O.LABEL, "handler"),
                (O.YIELD_CONST, "handled"),
                (O.LABEL, "out"),
                (O.POP_TRY, None), (O.POP, 1), *END]
        gen = compiled(rows, params=("d",))
        for consume in (list, compiled_list):
            with self.subTest(consumer=consume.__name__):
                self.assertEqual(consume(gen(failing())), [1, "handled"])
        # Uncaught, it leaves through both generator bodies.
        with self.assertRaises(KeyError) as cm:
            list(delegating()(failing()))
        names = [r["name"] for r in cm.exception.__qelvani_dynchain__]
        self.assertEqual(names, ["failing", "gen"])

    def test_close_runs_the_delegates_finally_once(self):
        log = []
        inner_rows = [(O.PUSH_FINALLY, "fin"),
                      (O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                      (O.CONST, None), (O.CLEAR_FINALLY, None),
                      (O.LABEL, "fin"),
                      (O.CONST, "finally"), (O.FAST_LIST_APPEND, 0),
                      (O.POP_FINALLY, None), (O.POP, 1),
                      (O.RETURN_CONST, None)]
        inner = compiled(inner_rows, params=("log",), name="inner")
        for depth in (0, 3):
            with self.subTest(relays=depth):
                log.clear()
                it = iter(delegating()(relayed(inner(log), depth)))
                self.assertEqual(next(it), 1)
                it.close()
                self.assertEqual(log, ["finally"])


class AsyncDelegateTest(unittest.TestCase):
    def run_async(self, coro):
        return asyncio.run(coro)

    def test_async_iterators_under_asyncio(self):
        for wait in (False, True):
            with self.subTest(wait=wait):
                items = self.run_async(async_items(delegating()(Agen([1, 2], wait))))
                self.assertEqual(items, [1, 2, "after"])

    def test_host_async_generator_with_asend_and_athrow(self):
        async def main():
            log = []
            agen = delegating()(host_agen(log))
            first = await agen.asend(None)
            second = await agen.asend("s1")
            recovered = await agen.athrow(ValueError("t"))
            after = await agen.asend("s2")
            rest = await async_items(agen)
            return log, [first, second, recovered, after] + rest

        log, items = self.run_async(main())
        self.assertEqual(items, [1, 2, "recovered", "after"])
        self.assertEqual(log, ["s1", ("caught", "t"), "s2"])

    def test_non_none_send_into_plain_async_iterator(self):
        async def main():
            agen = delegating()(Agen([1, 2]))
            await agen.asend(None)
            await agen.asend(3)

        with self.assertRaisesRegex(TypeError, r"^send\(\) to async iterator only accepts None$"):
            self.run_async(main())

    def test_stop_async_iteration_thrown_in_ends_the_delegation(self):
        for delegate in (lambda: Agen([1, 2, 3]), lambda: host_agen([]),
                         lambda: leaf([1, 2])()):
            with self.subTest(delegate=delegate):
                async def main():
                    agen = delegating()(delegate())
                    first = await agen.asend(None)
                    after = await agen.athrow(StopAsyncIteration())
                    return first, after
                self.assertEqual(self.run_async(main()), (1, "after"))

    def test_delegate_ending_after_a_wait_ends_the_delegation(self):
        async def waits_then_ends():
            yield 1
            await asyncio.sleep(0)

        self.assertEqual(self.run_async(async_items(delegating()(waits_then_ends()))),
                         [1, "after"])

    def test_context_stays_alive_while_the_delegate_waits(self):
        async def main():
            gate = asyncio.Event()

            class Gated:
                def __aiter__(self):
                    return self

                async def __anext__(self):
                    await gate.wait()
                    raise StopAsyncIteration

            agen = delegating()(Gated())
            task = asyncio.ensure_future(agen.asend(None))
            await asyncio.sleep(0)
            # The generator's own context, suspended on the delegate's step.
            ctx, = [r for r in gc.get_referents(agen) if type(r) is lib.Context]
            waiting = (ctx.dead, ctx.snapshot()["suspension_event"])
            gate.set()
            return waiting, await task

        waiting, item = self.run_async(main())
        self.assertEqual(waiting, (False, 1))
        self.assertEqual(item, "after")

    def test_async_gather_of_delegating_generators(self):
        async def main():
            return await asyncio.gather(*(async_items(delegating()(Agen([i, i], True)))
                                          for i in range(3)))

        self.assertEqual(self.run_async(main()), [[i, i, "after"] for i in range(3)])

    def test_sync_violation_on_the_demand_path(self):
        with self.assertRaises(lib.QelvaniSyncViolation) as cm:
            list(delegating()(Agen([1], wait=True)))
        self.assertIn("async suspension is not allowed", str(cm.exception))
        # A step that completes at once needs no suspension.
        self.assertEqual(list(delegating()(Agen([1]))), [1, "after"])


class DroppedTest(unittest.TestCase):
    def test_suspended_delegation_in_a_cycle_is_collected(self):
        # The host delegate holds the generator delegating to it: only the
        # collector can free them, and the delegate is closed on the way.
        closed = []

        class Holder:
            def __init__(self):
                self.outer = None

            def __iter__(self):
                return self

            def __next__(self):
                return "item"

            def close(self):
                closed.append(True)

        holder = Holder()
        agen = delegating()(holder)
        it = iter(agen)
        self.assertEqual(next(it), "item")
        holder.outer = agen
        probe = weakref.ref(holder)
        del it, agen, holder
        gc.collect()
        self.assertIsNone(probe())
        self.assertEqual(closed, [True])


class LeakTest(LeakCheck, unittest.TestCase):
    def test_delegations_leave_nothing_behind(self):
        gen = delegating()
        inner = leaf([1, 2])
        log = []
        cases = {
            "list": lambda: list(gen([1, 2])),
            "host generator": lambda: list(gen(host_gen(log))),
            "compiled": lambda: list(gen(inner())),
            "compiled for-each": lambda: compiled_list(gen(inner())),
            "dropped while suspended": lambda: next(iter(gen(inner()))),
            "refused": lambda: self.assertRaises(TypeError, list, gen(7)),
        }
        for name, fn in cases.items():
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=2000)
                log.clear()


if __name__ == "__main__":
    unittest.main()
