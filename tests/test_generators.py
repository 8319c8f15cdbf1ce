"""Async generators of compiled code.

A compiled expression or function whose code yields gives an AsyncGenerator.
Its body runs as a span of chain nodes spliced onto whichever drive steps it:
host code steps it through iter() and the asend/athrow/aclose steppers,
compiled code through its for-each and next steps. These tests cover the
host protocol, send and throw at each state, the body's failures, and what a
generator dropped at each state runs and releases.
"""

import asyncio
import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck


def agen(rows, name="g", **bindings):
    """An AsyncGenerator over rows, its namespace binding the given names."""
    nspec = spec(local=tuple(bindings))
    return lib.Expression(code(rows, nspec, name=name), namespace(nspec, **bindings))()


def yields(*items, ret=None):
    """Rows that yield each item in turn (dropping what the yield evaluates
    to) and return `ret`."""
    rows = []
    for item in items:
        rows += [(O.YIELD_CONST, item), (O.POP, 1)]
    return rows + [(O.RETURN_CONST, ret)]


def fin(body, cleanup):
    """A finally region around body (which must leave one value)."""
    return [(O.PUSH_FINALLY, "fin"), *body, (O.CLEAR_FINALLY, None), (O.LABEL, "fin"), *cleanup,
            (O.POP_FINALLY, None)]


NOTE = [(O.CALL_VAR, ("note", 0)), (O.POP, 1)]


class Sentinel:
    """Held by a body's namespace: it is freed when the generator is."""


class Notes:
    def __init__(self):
        self.calls = 0
        self.handled = []

    def note(self):
        self.calls += 1

    def seen(self):
        self.handled.append(sys.exception())


class Unraisable:
    """Collects what sys.unraisablehook receives while active."""

    def __enter__(self):
        self.seen = []
        self._old = sys.unraisablehook
        sys.unraisablehook = lambda u: self.seen.append((u.exc_type, u.exc_value, u.object))
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self._old


async def collect(g):
    return [x async for x in g]


class HostProtocolTest(unittest.TestCase):
    def test_consumers(self):
        cases = [
            ("list", lambda g: list(g), [1, 2, 3]),
            ("for", lambda g: [x for x in g], [1, 2, 3]),
            ("zip", lambda g: list(zip(g, "ab")), [(1, "a"), (2, "b")]),
            ("async for", lambda g: asyncio.run(collect(g)), [1, 2, 3]),
        ]
        for label, consume, expected in cases:
            with self.subTest(label):
                self.assertEqual(consume(agen(yields(1, 2, 3))), expected)

    def test_surface(self):
        g = agen(yields(1), name="counter")
        self.assertIs(type(g), lib.AsyncGenerator)
        self.assertEqual(g.__name__, "counter")
        self.assertRegex(repr(g), r"^<async_generator object counter at 0x[0-9a-f]+>$")
        self.assertIs(g.__aiter__(), g)
        self.assertEqual(type(iter(g)).__name__, "Iterator")
        with self.assertRaises(TypeError):
            lib.AsyncGenerator()
        with self.assertRaises(TypeError):
            type("Sub", (lib.AsyncGenerator,), {})

    def test_tuple_items_arrive_whole(self):
        self.assertEqual(list(agen(yields((1, 2), ()))), [(1, 2), ()])

    def test_return_value_ends_the_iteration(self):
        it = iter(agen(yields(1, ret="done")))
        self.assertEqual(next(it), 1)
        with self.assertRaises(StopIteration) as cm:
            next(it)
        self.assertEqual(cm.exception.value, "done")
        with self.assertRaises(StopIteration):
            next(it)

        async def anext_after_end():
            g = agen(yields(1, ret="done"))
            await anext(g)
            with self.assertRaises(StopAsyncIteration) as cm:
                await anext(g)
            return cm.exception.args
        self.assertEqual(asyncio.run(anext_after_end()), ("done",))


class SendTest(unittest.TestCase):
    # Yields 1, then what the first yield evaluated to, and returns what the
    # second one evaluated to.
    ECHO = [(O.YIELD_CONST, 1), (O.YIELD, 1), (O.RETURN, 1)]

    def test_sent_value_is_the_yields_value(self):
        it = iter(agen(self.ECHO))
        self.assertEqual(next(it), 1)
        self.assertEqual(it.send(5), 5)
        with self.assertRaises(StopIteration) as cm:
            it.send(7)
        self.assertEqual(cm.exception.value, 7)

    def test_plain_step_makes_the_yield_none(self):
        it = iter(agen(self.ECHO))
        self.assertEqual([next(it), next(it)], [1, None])

    def test_asend(self):
        async def main():
            g = agen(self.ECHO)
            return [await g.asend(None), await g.asend("x")]
        self.assertEqual(asyncio.run(main()), [1, "x"])

    def test_first_step_sent_none_is_a_plain_step(self):
        # Yields 1, drops the yield's value and returns one value more: the
        # body's stack holds none, whatever the first step was sent.
        rows = [(O.YIELD_CONST, 1), (O.POP, 1), (O.RETURN, 1)]

        def host_iter(first):
            it = iter(agen(rows))
            self.assertEqual(first(it), 1)
            next(it)

        async def async_steps(first):
            g = agen(rows)
            self.assertEqual(await first(g), 1)
            await anext(g)

        cases = [
            ("next", lambda: host_iter(next)),
            ("send(None)", lambda: host_iter(lambda it: it.send(None))),
            ("anext", lambda: asyncio.run(async_steps(anext))),
            ("asend(None)", lambda: asyncio.run(async_steps(lambda g: g.asend(None)))),
        ]
        for label, steps in cases:
            with self.subTest(label):
                with self.assertRaises(RuntimeError) as cm:
                    steps()
                self.assertEqual(str(cm.exception), "RETURN: stack underrun")

    def test_non_none_send_before_the_first_step(self):
        with self.assertRaises(TypeError) as cm:
            iter(agen(self.ECHO)).send(5)
        self.assertEqual(str(cm.exception), "can't send non-None value to a just-started async generator")

        async def main():
            await agen(self.ECHO).asend(5)
        with self.assertRaises(TypeError):
            asyncio.run(main())


class ThrowTest(unittest.TestCase):
    # try: yield 1 / except: note what is handled; yield "caught"
    CATCHING = [(O.PUSH_TRY, "h"), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                (O.LABEL, "h"), (O.CALL_VAR, ("seen", 0)), (O.POP, 1), (O.YIELD_CONST, "caught"),
                (O.CALL_VAR, ("seen", 0)), (O.POP, 1),
                (O.LABEL, "e"), (O.POP_TRY, None), (O.RETURN_CONST, "end")]

    def test_caught_throw_yields_again(self):
        n = Notes()
        it = iter(agen(self.CATCHING, seen=n.seen))
        self.assertEqual(next(it), 1)
        err = ValueError("x")
        self.assertEqual(it.throw(err), "caught")
        # Suspended inside the handler: the host sees its own handled
        # exception, and the body gets its own back when it resumes.
        self.assertIsNone(sys.exception())
        try:
            raise KeyError("host")
        except KeyError as host:
            with self.assertRaises(StopIteration):
                next(it)
            self.assertIs(sys.exception(), host)
        self.assertEqual(n.handled, [err, err])

    def test_uncaught_throw_propagates_and_ends(self):
        it = iter(agen(yields(1, 2)))
        next(it)
        err = ValueError("x")
        with self.assertRaises(ValueError) as cm:
            it.throw(err)
        self.assertIs(cm.exception, err)
        with self.assertRaises(StopIteration):
            next(it)

    def test_athrow(self):
        async def main():
            g = agen(self.CATCHING, seen=Notes().seen)
            first = await anext(g)
            return first, await g.athrow(ValueError("x"))
        self.assertEqual(asyncio.run(main()), (1, "caught"))

    def test_throw_into_a_finished_generator(self):
        async def main():
            g = agen(yields(1))
            await collect(g)
            with self.assertRaises(StopIteration):
                g.athrow(ValueError("x")).send(None)
        asyncio.run(main())
        self.assertIsNone(sys.exception())


class BodyFailureTest(unittest.TestCase):
    def test_stop_iteration_in_the_body_becomes_runtime_error(self):
        cases = [(StopIteration, "generator raised StopIteration"),
                 (StopAsyncIteration, "generator raised StopAsyncIteration")]
        for exc_class, message in cases:
            with self.subTest(exc_class.__name__):
                stop = exc_class("inner")
                g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, stop), (O.RAISE, 1)])
                it = iter(g)
                next(it)
                with self.assertRaises(RuntimeError) as cm:
                    next(it)
                self.assertEqual(str(cm.exception), message)
                self.assertIs(cm.exception.__cause__, stop)

    def test_failure_records_the_generators_frame(self):
        g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, KeyError("k")), (O.RAISE, 1)],
                 name="failing")
        it = iter(g)
        next(it)
        try:
            next(it)
        except KeyError as exc:
            err = exc
        records = err.__qelvani_dynchain__
        self.assertEqual([r["name"] for r in records], ["failing"])
        names = [f.co_name for f in _tb_frames(err.__traceback__)]
        self.assertIn("failing", names)


def _tb_frames(tb):
    while tb:
        yield tb.tb_frame.f_code
        tb = tb.tb_next


class DropTest(LeakCheck, unittest.TestCase):
    SUSPENDED_IN_FINALLY = fin([(O.YIELD_CONST, 1)], NOTE) + [(O.RETURN_CONST, None)]

    def test_never_started_runs_nothing(self):
        n = Notes()
        s = Sentinel()
        g = agen(NOTE + yields(1), note=n.note, s=s)
        ref = weakref.ref(s)
        del g, s
        self.assertIsNone(ref())
        self.assertEqual(n.calls, 0)

    def test_suspended_runs_its_finally_once(self):
        for path in ("refcount", "gc"):
            with self.subTest(path):
                n = Notes()
                box = []
                s = Sentinel()
                g = agen(self.SUSPENDED_IN_FINALLY, note=n.note, box=box, s=s)
                it = iter(g)
                self.assertEqual(next(it), 1)
                if path == "gc":
                    # The body's namespace holds the generator: only the
                    # collector can free the two.
                    box.append(g)
                ref = weakref.ref(s)
                del g, it, box, s
                if path == "gc":
                    gc.collect()
                self.assertIsNone(ref())
                self.assertEqual(n.calls, 1)

    def test_cycle_through_the_namespace_is_collected(self):
        box = []
        s = Sentinel()
        g = agen([(O.YIELD_CONST, 1), (O.YIELD_CONST, 2), (O.RETURN_CONST, None)],
                 box=box, s=s)
        box.append(g)
        next(iter(g))
        ref = weakref.ref(s)
        del g, box, s
        gc.collect()
        self.assertIsNone(ref())

    def test_caught_generator_exit_and_yield_is_abandoned_quietly(self):
        # try: yield 1 / except: yield 2
        rows = [(O.PUSH_TRY, "h"), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                (O.LABEL, "h"), (O.YIELD_CONST, 2), (O.LABEL, "e"), (O.POP_TRY, None),
                (O.RETURN_CONST, None)]
        with Unraisable() as u:
            g = agen(rows)
            it = iter(g)
            next(it)
            del g, it
            gc.collect()
        self.assertEqual(u.seen, [])

    def test_error_while_finalizing_is_unraisable(self):
        n = Notes()
        rows = fin([(O.YIELD_CONST, 1)], [(O.CALL_VAR, ("boom", 0)), (O.POP, 1)]) + [(O.RETURN_CONST, None)]

        def boom():
            raise ValueError("while closing")
        with Unraisable() as u:
            g = agen(rows, boom=boom, note=n.note)
            it = iter(g)
            next(it)
            del it
            del g
            gc.collect()
        self.assertEqual(len(u.seen), 1)
        exc_type, exc_value, obj = u.seen[0]
        self.assertIs(exc_type, ValueError)
        self.assertEqual(str(exc_value), "while closing")
        self.assertIs(type(obj), lib.AsyncGenerator)

    def test_aclose_runs_the_finally_once(self):
        n = Notes()

        async def main():
            g = agen(self.SUSPENDED_IN_FINALLY, note=n.note)
            self.assertEqual(await anext(g), 1)
            self.assertIsNone(await g.aclose())
            self.assertIsNone(await g.aclose())
        asyncio.run(main())
        self.assertEqual(n.calls, 1)

    def test_nothing_leaks(self):
        body = self.SUSPENDED_IN_FINALLY
        # try: yield 1 / except: yield 2 -- ignores GeneratorExit
        ignoring = [(O.PUSH_TRY, "h"), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                    (O.LABEL, "h"), (O.YIELD_CONST, 2), (O.LABEL, "e"), (O.POP_TRY, None),
                    (O.RETURN_CONST, None)]
        failing = fin([(O.YIELD_CONST, 1)], [(O.CALL_VAR, ("note", 0)), (O.POP, 1)])

        def boom():
            raise ValueError("while closing")

        async def aclosed():
            g = agen(body, note=int)
            await anext(g)
            await g.aclose()

        def cycle():
            g = agen(body, note=int)
            next(iter(g))
            del g
            for rows, note in ((ignoring, int), (failing + [(O.RETURN_CONST, None)], boom)):
                g = agen(rows, note=note)
                next(iter(g))
                del g
            list(agen(yields(1, 2, (3, 4))))
            agen(yields(1))
            asyncio.run(aclosed())
        # The unraisable reports are dropped, not kept.
        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None
        try:
            self.assertNoLeak(cycle, repeat=300)
        finally:
            sys.unraisablehook = old_hook


LOOP_SPEC = spec(local=("x", "acc", "g", "seen", "note"))
READ_P = (O.PARAM_CONST, ("p", "unbound"))


def for_each(source, body=(), step="var"):
    """Rows of a compiled loop over the iterable `source` pushes: each item
    is stored as x, `body` runs, x is appended to acc; returns acc. step
    "var" stores by name, "push" takes the item from the stack."""
    take = ([(O.ITER_NEXT_STORE_VAR, ("x", "end"))] if step == "var"
            else [(O.ITER_NEXT, "end"), (O.VAR_STORE, "x")])
    return [(O.BUILD_LIST, 0), (O.VAR_STORE, "acc"), *source, (O.PUSH_FOREACH, None),
            (O.LABEL, "top"), *take, *body, (O.VAR, "x"), (O.VAR_LIST_APPEND, "acc"),
            (O.JUMP, "top"), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1),
            (O.VAR, "acc"), (O.RETURN, 1)]


def consume(g, body=(), step="var", **bindings):
    """The items a compiled for-each over g collects (driven to the end)."""
    return run_rows(for_each([(O.VAR, "g")], body, step), g=g, **bindings)


def run_rows(rows, name="consumer", **bindings):
    return drive(lib.Expression(code(rows, LOOP_SPEC, name=name),
                                namespace(LOOP_SPEC, **bindings))())


class CompiledConsumerTest(unittest.TestCase):
    def test_for_each_over_a_generator(self):
        for step in ("var", "push"):
            with self.subTest(step):
                g = agen(yields(1, (2, 3), 4, ret="ignored"))
                self.assertEqual(consume(g, step=step), [1, (2, 3), 4])
                # The loop saw the end: the generator is closed.
                self.assertEqual(list(g), [])

    def test_host_and_compiled_steps_share_one_generator(self):
        g = agen(yields(1, 2, 3, 4))
        it = iter(g)
        self.assertEqual(next(it), 1)
        rows = [(O.VAR, "g"), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        self.assertEqual(run_rows(rows, g=g), 2)
        self.assertEqual(list(it), [3, 4])

    def test_host_send_after_a_compiled_first_step(self):
        # Yields 1, drops the yield's value and returns one value more: the
        # body's stack holds nothing but what the host sent.
        g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.RETURN, 1)])
        rows = [(O.VAR, "g"), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        self.assertEqual(run_rows(rows, g=g), 1)
        with self.assertRaises(RuntimeError) as cm:
            iter(g).send(5)
        self.assertEqual(str(cm.exception), "RETURN: stack underrun")

    def test_nested_generators(self):
        # outer: for x in inner: yield x; then yield "after"
        outer_spec = spec(local=("x", "inner"))
        rows = [(O.VAR, "inner"), (O.PUSH_FOREACH, None), (O.LABEL, "top"),
                (O.ITER_NEXT_STORE_VAR, ("x", "end")), (O.VAR, "x"), (O.YIELD, 1), (O.POP, 1),
                (O.JUMP, "top"), (O.LABEL, "end"), (O.POP_FOREACH, None),
                (O.YIELD_CONST, "after"), (O.POP, 1), (O.RETURN_CONST, None)]

        def outer():
            return lib.Expression(code(rows, outer_spec, name="outer"),
                                  namespace(outer_spec, inner=agen(yields(1, 2, 3))))()
        for label, consumer in (("compiled", consume), ("host", list)):
            with self.subTest(label):
                self.assertEqual(consumer(outer()), [1, 2, 3, "after"])

    def test_body_failure_reaches_the_consumer(self):
        g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, KeyError("k")), (O.RAISE, 1)],
                 name="failing")
        with self.assertRaises(KeyError) as cm:
            consume(g)
        records = [(r["name"], r["crossed"]) for r in cm.exception.__qelvani_dynchain__]
        self.assertEqual(records, [("failing", True), ("consumer", False)])
        # The failure finished the generator.
        self.assertEqual(list(g), [])

    def test_body_failure_caught_around_the_loop(self):
        g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, KeyError("k")), (O.RAISE, 1)])
        rows = [(O.PUSH_TRY, "h"), *for_each([(O.VAR, "g")])[:-1], (O.CLEAR_TRY, None),
                (O.JUMP, "out"), (O.LABEL, "h"), (O.CONST, "caught"), (O.LABEL, "out"),
                (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(run_rows(rows, g=g), "caught")

    def test_stop_iteration_in_the_body_is_not_the_loops_end(self):
        stop = StopIteration("inner")
        g = agen([(O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, stop), (O.RAISE, 1)])
        with self.assertRaises(RuntimeError) as cm:
            consume(g)
        self.assertEqual(str(cm.exception), "generator raised StopIteration")
        self.assertIs(cm.exception.__cause__, stop)

    def test_parameter_binding_is_hidden_while_suspended(self):
        # The body yields p twice inside its own binding of p; the consumer
        # reads p next to each item.
        rows = [(O.CONST, "inner"), (O.PUSH_PARAM, ("p",)), READ_P, (O.YIELD, 1), (O.POP, 1),
                READ_P, (O.YIELD, 1), (O.POP, 1), (O.CONST, None), (O.POP_PARAM, None),
                (O.RETURN, 1)]
        seen = consume(agen(rows), body=[READ_P, (O.VAR_LIST_APPEND, "acc")])
        self.assertEqual(seen, ["unbound", "inner", "unbound", "inner"])

    def test_handled_exception_is_swapped_with_the_consumers(self):
        n = Notes()
        err = KeyError("in body")
        rows = [(O.PUSH_TRY, "h"), (O.CONST, err), (O.RAISE, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                (O.LABEL, "h"), (O.CALL_VAR, ("seen", 0)), (O.POP, 1), (O.YIELD_CONST, 1), (O.POP, 1),
                (O.CALL_VAR, ("seen", 0)), (O.LABEL, "e"), (O.POP_TRY, None), (O.RETURN_CONST, None)]
        consume(agen(rows, seen=n.seen), body=[(O.CALL_VAR, ("seen", 0)), (O.POP, 1)], seen=n.seen)
        self.assertEqual(n.handled, [err, None, err])

    def test_leaving_the_loop_closes_a_dropped_generator_once(self):
        n = Notes()
        make = lambda: agen(fin([(O.YIELD_CONST, 1)], NOTE) + [(O.RETURN_CONST, None)],  # noqa: E731
                            note=n.note)
        rows = [(O.CONST, make), (O.CALL, 0), (O.PUSH_FOREACH, None),
                (O.ITER_NEXT_STORE_VAR, ("x", "end")), (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"),
                (O.POP_FOREACH, None), (O.RETURN, 1)]
        self.assertEqual(run_rows(rows), 1)
        self.assertEqual(n.calls, 1)
        n.calls = 0
        self.assertEqual(run_rows(for_each([(O.CONST, make), (O.CALL, 0)])), [1])
        self.assertEqual(n.calls, 1)

    def test_next_with_and_without_default(self):
        g = agen(yields(1))
        rows = [(O.VAR, "g"), (O.OBJECT_NEXT, 1), (O.VAR, "g"), (O.CONST, "dflt"), (O.OBJECT_NEXT, 2),
                (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run_rows(rows, g=g), [1, "dflt"])
        # Without a default the end raises StopIteration in the consumer
        # (which its coroutine driver reports as a RuntimeError).
        with self.assertRaises(RuntimeError) as cm:
            run_rows([(O.VAR, "g"), (O.OBJECT_NEXT, 1), (O.RETURN, 1)], g=g)
        self.assertIs(type(cm.exception.__cause__), StopIteration)

    def test_loops_leak_nothing(self):
        check = LeakCheck()
        check.fail = self.fail

        def loop():
            consume(agen(yields(1, 2, 3)))
        check.assertNoLeak(loop, repeat=2000)

    def test_consumer_dropped_while_the_body_waits(self):
        # The consumer's coroutine is dropped while the generator's span,
        # installed on its chain, waits on a host awaitable: closing the
        # coroutine runs the body's finally once and frees everything.
        class Wait:
            def __await__(self):
                yield "waiting"

        n = Notes()
        s = Sentinel()
        rows = fin([(O.CALL_VAR, ("wait", 0)), (O.POP, 1), (O.YIELD_CONST, 1)], NOTE)
        g = agen(rows + [(O.RETURN_CONST, None)], note=n.note, wait=Wait, s=s)
        c = lib.Expression(code(for_each([(O.VAR, "g")]), LOOP_SPEC), namespace(LOOP_SPEC, g=g))()
        self.assertEqual(c.send(None), "waiting")
        ref = weakref.ref(s)
        del s, g, c
        gc.collect()
        self.assertIsNone(ref())
        self.assertEqual(n.calls, 1)

    def test_demand_path_denies_an_await_in_the_body(self):
        # On the demand path the consumer's frames deny suspension, and so do
        # the generator's while its span is installed: the await in the body
        # raises there, where the body may catch it.
        class Wait:
            def __await__(self):
                yield "w"

        wait = [(O.CALL_VAR, ("w", 0))]
        caught = [(O.PUSH_TRY, "h"), *wait, (O.CLEAR_TRY, None), (O.JUMP, "e"), (O.LABEL, "h"),
                  (O.CONST, "caught"), (O.LABEL, "e"), (O.POP_TRY, None)]
        for label, rows, expected in (("uncaught", wait, None), ("caught", caught, [1, "caught"])):
            with self.subTest(label):
                body = [(O.YIELD_CONST, 1), (O.POP, 1), *rows, (O.YIELD, 1), (O.POP, 1),
                        (O.RETURN_CONST, None)]
                g = agen(body, name="waits", w=Wait)
                e = lib.Expression(code(for_each([(O.VAR, "g")]), LOOP_SPEC, name="consumer"),
                                   namespace(LOOP_SPEC, g=g))
                if expected is not None:
                    self.assertEqual(lib.demand_call(e), expected)
                    continue
                with self.assertRaises(lib.QelvaniSyncViolation) as cm:
                    lib.demand_call(e)
                self.assertEqual(str(cm.exception), "async suspension is not allowed in demand_sync")
                names = [r["name"] for r in cm.exception.__qelvani_dynchain__]
                self.assertEqual(names[:2], ["waits", "consumer"])

    def test_await_in_the_body_suspends_the_consumer(self):
        sleep0 = lambda: asyncio.sleep(0)  # noqa: E731
        rows = [(O.CALL_VAR, ("note", 0)), (O.POP, 1), (O.YIELD_CONST, 1), (O.POP, 1),
                (O.CALL_VAR, ("note", 0)), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                (O.RETURN_CONST, None)]

        def consumer():
            return lib.Expression(code(for_each([(O.VAR, "g")]), LOOP_SPEC, name="c"),
                                  namespace(LOOP_SPEC, g=agen(rows, note=sleep0)))()

        async def main():
            return await asyncio.gather(consumer(), consumer())
        self.assertEqual(asyncio.run(main()), [[1, 2], [1, 2]])


class WithBlockTest(unittest.TestCase):
    """A generator suspended inside a with-block: the exit runs once on
    every way out."""

    ROWS = [(O.VAR, "mgr"), (O.PUSH_WITH, "x"), (O.YIELD_CONST, 1), (O.POP_WITH, None),
            (O.RETURN_CONST, None)]

    def exits(self, leave):
        from tests.test_eval_with import Manager
        m = Manager()
        leave(agen(self.ROWS, mgr=m, x=None))
        return [(typ, type(exc)) for _, typ, exc, _ in m.exits()]

    def test_every_way_out(self):
        def dropped(g):
            next(iter(g))

        def aclosed(g):
            async def main():
                await anext(g)
                await g.aclose()
            asyncio.run(main())

        def thrown(g):
            it = iter(g)
            next(it)
            with self.assertRaises(ValueError):
                it.throw(ValueError("t"))

        cases = [("exhausted", list, (None, type(None))),
                 ("dropped", dropped, (GeneratorExit, GeneratorExit)),
                 ("aclose", aclosed, (GeneratorExit, GeneratorExit)),
                 ("throw", thrown, (ValueError, ValueError))]
        for label, leave, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.exits(leave), [expected])
                gc.collect()


class AsyncioTest(unittest.TestCase):
    def test_body_awaiting_between_yields(self):
        sleep0 = lambda: asyncio.sleep(0)  # noqa: E731
        rows = [(O.CALL_VAR, ("sleep0", 0)), (O.POP, 1), (O.YIELD_CONST, 1), (O.POP, 1),
                (O.CALL_VAR, ("sleep0", 0)), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                (O.RETURN_CONST, None)]

        async def main():
            return await asyncio.gather(collect(agen(rows, sleep0=sleep0)),
                                        collect(agen(rows, sleep0=sleep0)))
        self.assertEqual(asyncio.run(main()), [[1, 2], [1, 2]])

    def test_synchronous_and_asynchronous_steps_alternate(self):
        # yield 1; yield (await slept()); yield (await slept()); the
        # Iterator's steps deny suspension, the awaited ones allow it.
        async def slept():
            await asyncio.sleep(0)
            return "slept"
        await_yield = [(O.CALL_VAR, ("slept", 0)), (O.AWAIT, 1), (O.YIELD, 1), (O.POP, 1)]
        rows = [(O.YIELD_CONST, 1), (O.POP, 1), *await_yield, *await_yield, (O.RETURN_CONST, None)]
        g = agen(rows, slept=slept)
        it = iter(g)
        self.assertEqual(next(it), 1)

        async def step():
            return await anext(g)
        self.assertEqual(asyncio.run(step()), "slept")

        async def sync_step():
            with self.assertRaises(lib.QelvaniSyncViolation):
                next(it)
        asyncio.run(sync_step())

    def test_iterating_synchronously_over_an_await_is_a_sync_violation(self):
        fut_holder = []

        def pending():
            fut = asyncio.get_event_loop().create_future()
            fut_holder.append(fut)
            return fut

        async def main():
            g = agen([(O.CALL_VAR, ("pending", 0)), (O.AWAIT, 1), (O.YIELD, 1),
                      (O.RETURN_CONST, None)], pending=pending)
            with self.assertRaises(lib.QelvaniSyncViolation):
                next(iter(g))
        asyncio.run(main())


if __name__ == "__main__":
    unittest.main()
