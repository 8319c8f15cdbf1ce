"""Deferred results: `defer(fn, *args, **kwargs)` calls fn at once and keeps
its result as a value; an await opens it (a never-started compiled coroutine
inside runs inline under AWAIT), and from Python it is a one-shot awaitable
over the wrapped result."""

import asyncio
import gc
import types
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, run
from tests.support import LeakCheck

SPENT = "cannot reuse already awaited defer"
MOVED = "cannot await defer after move (moved_from)"


def compiled(value):
    """A compiled function of no arguments returning value."""
    return function([(O.RETURN_CONST, value)], (), "compiled")


def contexts():
    """How many contexts of the current domain are active on this thread."""
    return len(lib.Domain.current_domain().get_contexts())


def probing():
    """A never-started compiled coroutine whose body returns the number of
    active contexts it runs under: 1 inline, 2 when driven as its own
    coroutine inside another drive."""
    return expression([(O.CONST, contexts), (O.CALL, 0), (O.RETURN, 1)])()


class Waits:
    """An awaitable handing out "out" once and returning what is sent back."""

    def __await__(self):
        sent = yield "out"
        return ("got", sent)


class Catches:
    """An awaitable that returns "caught" when ValueError is thrown in."""

    def __await__(self):
        try:
            yield "out"
        except ValueError:
            return "caught"


@types.coroutine
def iterable_coroutine():
    yield "itercoro-out"
    return "itercoro"


def state(d):
    return repr(d).split()[2].rstrip(">")


class CreationTest(unittest.TestCase):
    def test_arguments_reach_fn(self):
        seen = []

        def fn(*args, **kwargs):
            seen.append((args, kwargs))
            return "value"
        for label, make in [("call", lambda: lib.defer(fn, 1, 2, k=3)),
                            ("vectorcall via apply", lambda: lib.defer(*(fn, 1, 2), **{"k": 3}))]:
            with self.subTest(label):
                d = make()
                self.assertEqual(seen.pop(), ((1, 2), {"k": 3}))
                self.assertEqual(repr(d), "<qelvani defer done>")

    def test_a_lone_defer_comes_back_itself(self):
        calls = []
        d = lib.defer(lambda *a, **k: calls.append((a, k)))
        self.assertIs(lib.defer(d), d)
        self.assertIs(lib.defer.__new__(lib.defer, d), d)
        self.assertEqual(calls, [((), {})])

    def test_a_defer_with_arguments_is_called(self):
        # A defer is not callable, so defer(d, 1) fails as the call does.
        d = lib.defer(lambda: 1)
        for args, kwargs in (((1,), {}), ((), {"x": 1})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaisesRegex(TypeError, "not callable"):
                    lib.defer(d, *args, **kwargs)

    def test_no_arguments(self):
        for make in (lambda: lib.defer(), lambda: lib.defer(fn=len),
                     lambda: lib.defer.__new__(lib.defer)):
            with self.subTest(make=make), self.assertRaises(TypeError) as cm:
                make()
            self.assertEqual(str(cm.exception), "defer requires at least one argument (fn)")

    def test_fn_errors_propagate(self):
        with self.assertRaises(ZeroDivisionError):
            lib.defer(lambda: 1 / 0)
        with self.assertRaisesRegex(TypeError, "not callable"):
            lib.defer(5)

    def test_states_by_result(self):
        async def host():
            return "host"
        coro = host()
        self.addCleanup(coro.close)
        gen_coro = iterable_coroutine()
        self.addCleanup(gen_coro.close)

        def plain_gen():
            yield 1
        cases = [
            ("plain value", lambda: 5, "done"),
            ("tuple", lambda: (1, 2), "done"),
            ("host coroutine", lambda: coro, "delegating"),
            ("iterable-coroutine generator", lambda: gen_coro, "delegating"),
            ("plain generator", plain_gen, "done"),
            ("awaitable", Waits, "delegating"),
            ("compiled function", compiled(1), "delegating"),
        ]
        for label, fn, want in cases:
            with self.subTest(label):
                self.assertEqual(state(lib.defer(fn)), want)

    def test_repr(self):
        d = lib.defer(Waits)
        self.assertRegex(repr(d), r"^<qelvani defer delegating inner=<.*Waits object at .*>>$")
        d.send(None)
        self.assertEqual(repr(d), "<qelvani defer iterating>")
        with self.assertRaises(StopIteration):
            d.send(None)
        self.assertEqual(repr(d), "<qelvani defer spent>")

    def test_type(self):
        self.assertIs(type(lib.defer(len, ())), lib.defer)
        self.assertIsNone(lib.defer.__doc__)
        with self.assertRaises(TypeError):
            type("Sub", (lib.defer,), {})
        self.assertFalse(hasattr(lib.defer, "__iter__"))
        for name in ("send", "throw", "close", "__next__", "__await__"):
            self.assertTrue(hasattr(lib.defer, name), name)


class MoveTest(unittest.TestCase):
    def test_a_defer_result_is_moved(self):
        cases = [
            ("done", lambda: lib.defer(lambda: 5), "done", 5),
            ("delegating", lambda: lib.defer(Waits), "delegating", ("got", None)),
            ("spent", lambda: spent(), "spent", None),
        ]
        for label, make, want_state, want in cases:
            with self.subTest(label):
                e = make()
                d = lib.defer(lambda: e)
                self.assertEqual(state(d), want_state)
                self.assertEqual(repr(e), "<qelvani defer moved_from>")
                for step in (lambda: e.send(None), lambda: e.__await__(),
                             lambda: e.throw(ValueError)):
                    with self.assertRaises(RuntimeError) as cm:
                        step()
                    self.assertEqual(str(cm.exception), MOVED)
                self.assertIsNone(e.close())
                if want_state == "spent":
                    with self.assertRaisesRegex(RuntimeError, SPENT):
                        d.send(None)
                else:
                    self.assertEqual(drive(d), want)

    def test_an_iterating_defer_moves_its_iterator(self):
        e = lib.defer(Waits)
        self.assertEqual(e.send(None), "out")
        d = lib.defer(lambda: e)
        self.assertEqual(repr(d), "<qelvani defer iterating>")
        with self.assertRaises(StopIteration) as cm:
            d.send("late")
        self.assertEqual(cm.exception.value, ("got", "late"))


def spent():
    d = lib.defer(lambda: 1)
    d.close()
    return d


class HostProtocolTest(unittest.TestCase):
    def test_a_done_defer_returns_at_once_then_is_spent(self):
        d = lib.defer(lambda: 5)
        self.assertIs(d.__await__(), d)
        with self.assertRaises(StopIteration) as cm:
            d.send(None)
        self.assertEqual(cm.exception.value, 5)
        for step in (lambda: d.send(None), lambda: next(d), lambda: d.__await__(),
                     lambda: d.throw(ValueError)):
            with self.assertRaises(RuntimeError) as cm:
                step()
            self.assertEqual(str(cm.exception), SPENT)

    def test_a_tuple_result_is_one_value(self):
        d = lib.defer(lambda: (1, 2))
        with self.assertRaises(StopIteration) as cm:
            next(d)
        self.assertEqual(cm.exception.args, ((1, 2),))

    def test_non_none_send_into_a_done_defer(self):
        d = lib.defer(lambda: 5)
        with self.assertRaises(TypeError) as cm:
            d.send(1)
        self.assertEqual(str(cm.exception), "can't send non-None value to a just-started coroutine")
        self.assertEqual(state(d), "done")

    def test_send_forwards_to_the_awaitable(self):
        d = lib.defer(Waits)
        self.assertEqual(d.send(None), "out")
        with self.assertRaises(StopIteration) as cm:
            d.send("back")
        self.assertEqual(cm.exception.value, ("got", "back"))
        self.assertEqual(state(d), "spent")

    def test_an_awaitable_error_spends_the_defer(self):
        class Fails:
            def __await__(self):
                yield "out"
                raise OSError("failed")
        d = lib.defer(Fails)
        d.send(None)
        with self.assertRaisesRegex(OSError, "failed"):
            d.send(None)
        self.assertEqual(state(d), "spent")

    def test_an_inner_without_an_awaitable_iterator_stays_delegating(self):
        class Bad:
            def __await__(self):
                raise OSError("no iterator")
        d = lib.defer(Bad)
        with self.assertRaisesRegex(OSError, "no iterator"):
            d.send(None)
        self.assertEqual(state(d), "delegating")

    def test_throw(self):
        with self.subTest("done: spent and raised"):
            d = lib.defer(lambda: 5)
            with self.assertRaises(ValueError):
                d.throw(ValueError)
            self.assertEqual(state(d), "spent")
        with self.subTest("done: bad arguments still spend it"):
            d = lib.defer(lambda: 5)
            with self.assertRaises(TypeError) as cm:
                d.throw(3)
            self.assertEqual(str(cm.exception),
                             "exceptions must be classes or instances deriving from BaseException")
            self.assertEqual(state(d), "spent")
        with self.subTest("delegating: the awaitable catches and returns"):
            d = lib.defer(Catches)
            self.assertEqual(d.send(None), "out")
            with self.assertRaises(StopIteration) as cm:
                d.throw(ValueError("x"))
            self.assertEqual(cm.exception.value, "caught")
            self.assertEqual(state(d), "spent")
        with self.subTest("delegating, never stepped: the throw opens it"):
            d = lib.defer(Catches)
            with self.assertRaises(KeyError):
                d.throw(KeyError)
            self.assertEqual(state(d), "spent")
        with self.subTest("iterating: the awaitable yields again"):
            def again():
                try:
                    yield "out"
                except ValueError:
                    yield "again"
                return "end"
            d = lib.defer(types.coroutine(again))
            d.send(None)
            self.assertEqual(d.throw(ValueError), "again")
            self.assertEqual(state(d), "iterating")
        with self.subTest("instance with a separate value"):
            d = lib.defer(Waits)
            with self.assertRaisesRegex(TypeError, "instance exception may not have"):
                d.throw(ValueError("i"), "v")

    def test_close(self):
        closed = []

        class Closing:
            def __await__(self):
                try:
                    yield "out"
                finally:
                    closed.append(True)
        cases = [
            ("done", lambda: lib.defer(lambda: 5)),
            ("delegating", lambda: lib.defer(Waits)),
            ("spent", spent),
        ]
        for label, make in cases:
            with self.subTest(label):
                d = make()
                self.assertIsNone(d.close())
                self.assertEqual(state(d), "spent")
                self.assertIsNone(d.close())
        with self.subTest("iterating: the iterator is closed"):
            d = lib.defer(Closing)
            d.send(None)
            self.assertIsNone(d.close())
            self.assertEqual(closed, [True])
            self.assertEqual(state(d), "spent")
        with self.subTest("a failing close still spends it"):
            class BadClose:
                def __await__(self):
                    return self

                def __next__(self):
                    return "out"

                def send(self, v):
                    return "out"

                def close(self):
                    raise OSError("close failed")
            d = lib.defer(BadClose)
            d.send(None)
            with self.assertRaisesRegex(OSError, "close failed"):
                d.close()
            self.assertEqual(state(d), "spent")

    def test_reentering_from_inside_a_forwarded_step(self):
        # The awaitable steps, closes and moves its own defer while a send
        # is forwarded to it: the nested steps are refused or spend it, and
        # the outer step still hands out what the awaitable yields.
        holder = []
        seen = []

        @types.coroutine
        def reenters():
            yield 1
            try:
                holder[0].send(None)
            except ValueError as exc:
                seen.append(str(exc))
            seen.append(repr(lib.defer(lambda: holder[0])))
            yield 2
            return "end"
        d = lib.defer(reenters)
        holder.append(d)
        self.assertEqual(d.send(None), 1)
        self.assertEqual(d.send(None), 2)
        self.assertEqual(seen, ["generator already executing", "<qelvani defer spent>"])
        self.assertEqual(repr(d), "<qelvani defer moved_from>")
        holder.clear()

    def test_close_of_a_delegating_compiled_coroutine_runs_nothing(self):
        ran = []
        f = function([(O.CONST, ran.append), (O.CONST, 1), (O.CALL, 1), (O.RETURN, 1)], (), "f")
        inner = f()
        d = lib.defer(lambda: inner)
        self.assertIsNone(d.close())
        self.assertEqual(ran, [])
        self.assertIn("[done]", repr(inner))
        self.assertEqual(state(d), "spent")

    def test_awaited_from_python_and_asyncio(self):
        async def host(x):
            await asyncio.sleep(0)
            return x * 2

        async def main():
            a = await lib.defer(lambda: 5)
            b = await lib.defer(host, 4)
            c = await lib.defer(compiled("c"))
            return a, b, c
        self.assertEqual(asyncio.run(main()), (5, 8, "c"))

        async def twice():
            d = lib.defer(lambda: 1)
            await d
            await d
        with self.assertRaisesRegex(RuntimeError, SPENT):
            asyncio.run(twice())


class CancelTest(unittest.TestCase):
    def test_a_task_awaiting_a_defer_is_cancelled(self):
        for label in ("host task over the defer", "compiled code awaiting it"):
            with self.subTest(label):
                async def main():
                    fut = asyncio.get_running_loop().create_future()
                    d = lib.defer(lambda: fut)
                    self.assertEqual(state(d), "delegating")
                    if label.startswith("host"):
                        awaited = d
                    else:
                        awaited = expression([(O.CONST, d), (O.AWAIT, 1), (O.RETURN, 1)])()
                    task = asyncio.ensure_future(awaited)
                    await asyncio.sleep(0)
                    self.assertEqual(state(d), "iterating")
                    task.cancel()
                    with self.assertRaises(asyncio.CancelledError):
                        await task
                    return d, fut
                d, fut = asyncio.run(main())
                self.assertTrue(fut.cancelled())
                self.assertEqual(state(d), "spent")

    def test_a_defer_over_a_resolved_or_failed_future(self):
        async def main():
            loop = asyncio.get_running_loop()
            ok, bad = loop.create_future(), loop.create_future()
            loop.call_soon(ok.set_result, "resolved")
            loop.call_soon(bad.set_exception, OSError("failed"))
            first = await lib.defer(lambda: ok)
            try:
                await lib.defer(lambda: bad)
            except OSError as exc:
                return first, str(exc)
        self.assertEqual(asyncio.run(main()), ("resolved", "failed"))


class CompiledCodeTest(unittest.TestCase):
    def call_defer(self, *callee, awaited):
        rows = [(O.CONST, lib.defer)] + [(O.CONST, c) for c in callee] + [(O.CALL, len(callee))]
        if awaited:
            rows.append((O.AWAIT, 1))
        return rows + [(O.RETURN, 1)]

    def test_a_call_result_stays_a_value(self):
        for label, fn in [("plain", lambda: 5), ("compiled", compiled(1)), ("awaitable", Waits)]:
            with self.subTest(label):
                coro = expression(self.call_defer(fn, awaited=False))()
                d = drive(coro)
                self.assertIs(type(d), lib.defer)
                self.assertEqual(drive.handed_out, [])

    def test_await_runs_a_fresh_compiled_coroutine_inline(self):
        # One domain for both, so that a separate drive would count as two.
        with lib.Domain():
            inner = probing()
            d = lib.defer(lambda: inner)
            self.assertEqual(run([(O.CONST, d), (O.AWAIT, 1), (O.RETURN, 1)]), 1)
        self.assertEqual(state(d), "spent")
        self.assertIn("[done]", repr(inner))
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            inner.send(None)
        # Made and awaited by the same code.
        self.assertEqual(run(self.call_defer(compiled("body"), awaited=True)), "body")

    def test_a_started_coroutine_is_awaited_through_its_protocol(self):
        with lib.Domain():
            inner = expression([(O.AWAIT, 0), (O.CONST, contexts), (O.CALL, 0), (O.RETURN, 1)])()
            self.assertIsNone(inner.send(None))
            d = lib.defer(lambda: inner)
            self.assertEqual(run([(O.CONST, d), (O.AWAIT, 1), (O.RETURN, 1)]), 2)
        self.assertEqual(state(d), "spent")

    def test_await_of_other_defers(self):
        cases = [
            ("done", lambda: lib.defer(lambda: 5), 5, []),
            ("awaitable", lambda: lib.defer(Waits), ("got", "sent"), ["out"]),
            ("iterable coroutine", lambda: lib.defer(iterable_coroutine), "itercoro",
             ["itercoro-out"]),
        ]
        for label, make, want, handed in cases:
            with self.subTest(label):
                d = make()
                coro = expression([(O.CONST, d), (O.AWAIT, 1), (O.RETURN, 1)])()
                self.assertEqual(drive(coro, ["sent"]), want)
                self.assertEqual(drive.handed_out, handed)
                self.assertEqual(state(d), "spent")
        d = spent()
        with self.assertRaisesRegex(RuntimeError, SPENT):
            run([(O.CONST, d), (O.AWAIT, 1), (O.RETURN, 1)])


class CollectionTest(LeakCheck, unittest.TestCase):
    def test_cycle_through_the_payload_is_collected(self):
        class Holder:
            def __await__(self):
                yield self.d
        h = Holder()
        h.d = lib.defer(lambda: h)
        ref = weakref.ref(h)
        del h
        gc.collect()
        self.assertIsNone(ref())

    def test_no_leaks(self):
        async def host():
            return 1

        def once():
            d = lib.defer(lambda: 5)
            try:
                d.send(None)
            except StopIteration:
                pass
            d = lib.defer(Waits)
            d.send(None)
            try:
                d.send(1)
            except StopIteration:
                pass
            lib.defer(host).close()
            lib.defer(lambda: lib.defer(lambda: 1))
            d = lib.defer(Catches)
            d.send(None)
            try:
                d.throw(ValueError)
            except StopIteration:
                pass
            run([(O.CONST, lib.defer(compiled(1))), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertNoLeak(once, repeat=3000)


if __name__ == "__main__":
    unittest.main()
