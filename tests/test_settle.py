"""Settling: awaited values and call results, over host awaitables, futures
and compiled coroutines.

`AWAIT 1` pops a value and settles it: a never-started compiled coroutine runs
inline as a frame of the same drive, any other awaitable (futures and
iterable-coroutine generators included) takes its first step at once and,
when it has to wait, suspends the whole drive; a value that cannot be awaited
is the result itself.
"""

import asyncio
import sys
import types
import unittest

from tests.qelasm import O, drive, expression, run
from tests.support import LeakCheck


def awaiting(value):
    """Rows that await `value` and return the result."""
    return [(O.CONST, value), (O.AWAIT, 1), (O.RETURN, 1)]


def compiled(rows):
    """A never-started compiled coroutine running rows."""
    return expression(rows)()


class Now:
    """An awaitable that finishes on its first step."""

    def __await__(self):
        return "now"
        yield  # pragma: no cover


class Waits:
    """An awaitable that hands out "out" once and returns what was sent."""

    def __await__(self):
        sent = yield "out"
        return ("got", sent)


class Catches:
    """An awaitable that handles an exception thrown into it."""

    def __await__(self):
        try:
            yield "out"
        except KeyError as exc:
            return ("caught", exc.args[0])


async def host_coroutine():
    return "host"


@types.coroutine
def iterable_coroutine():
    return "itercoro"
    yield  # pragma: no cover


def plain_generator():
    yield 1


def done_future(testcase):
    """A future already holding the result "future", on a loop the test closes."""
    loop = asyncio.new_event_loop()
    testcase.addCleanup(loop.close)
    done = loop.create_future()
    done.set_result("future")
    return done


class AwaitSettlesAtOnce(unittest.TestCase):
    def test_values_that_finish_without_suspending(self):
        done = done_future(self)
        gen = plain_generator()
        cases = [
            ("plain value", 5, 5),
            ("host coroutine", host_coroutine(), "host"),
            ("awaitable finishing at once", Now(), "now"),
            ("finished future", done, "future"),
            ("iterable-coroutine generator", iterable_coroutine(), "itercoro"),
            ("compiled coroutine", compiled([(O.RETURN_CONST, 42)]), 42),
        ]
        for name, value, want in cases:
            with self.subTest(name):
                self.assertEqual(drive(expression(awaiting(value))()), want)
                self.assertEqual(drive.handed_out, [])
        with self.subTest("plain generator"):
            self.assertIs(run(awaiting(gen)), gen)

    def test_a_compiled_coroutine_runs_inline_once(self):
        inner = compiled([(O.RETURN_CONST, "in")])
        self.assertEqual(run(awaiting(inner)), "in")
        self.assertIn("[done]", repr(inner))
        with self.assertRaises(RuntimeError):
            inner.send(None)
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            run(awaiting(inner))

    def test_a_started_compiled_coroutine_is_awaited_through_its_protocol(self):
        inner = compiled([(O.AWAIT, 0), (O.RETURN, 1)])
        self.assertIsNone(inner.send(None))
        self.assertEqual(run(awaiting(inner)), None)
        self.assertIn("[done]", repr(inner))

    def test_nested_inline_coroutines_share_one_drive_and_its_depth_limit(self):
        # Each inline coroutine is a frame of the same drive: what the
        # innermost awaitable hands out leaves the outermost drive, and the
        # value sent comes back down to it.
        inner = compiled(awaiting(Waits()))
        middle = compiled(awaiting(inner))
        self.assertEqual(drive(expression(awaiting(middle))(), ["sent"]), ("got", "sent"))
        self.assertEqual(drive.handed_out, ["out"])

        limit = sys.getrecursionlimit()
        self.addCleanup(sys.setrecursionlimit, limit)
        sys.setrecursionlimit(100)
        coro = compiled([(O.RETURN_CONST, "deep")])
        for _ in range(150):
            coro = compiled(awaiting(coro))
        with self.assertRaisesRegex(RecursionError, "maximum recursion depth exceeded"):
            drive(coro)


class AwaitSuspends(unittest.TestCase):
    def test_the_drive_suspends_with_what_the_awaitable_hands_out(self):
        coro = expression(awaiting(Waits()))()
        self.assertEqual(coro.send(None), "out")
        self.assertIn("[waiting]", repr(coro))
        with self.assertRaises(StopIteration) as stop:
            coro.send("sent")
        self.assertEqual(stop.exception.value, ("got", "sent"))

    def test_two_awaits_in_a_row(self):
        rows = [(O.CONST, Waits()), (O.AWAIT, 1), (O.POP, 1), (O.CONST, Waits()), (O.AWAIT, 1),
                (O.RETURN, 1)]
        self.assertEqual(drive(expression(rows)(), [1, 2]), ("got", 2))
        self.assertEqual(drive.handed_out, ["out", "out"])

    def test_a_thrown_exception_reaches_the_awaitable(self):
        coro = expression(awaiting(Catches()))()
        self.assertEqual(coro.send(None), "out")
        with self.assertRaises(StopIteration) as stop:
            coro.throw(KeyError("k"))
        self.assertEqual(stop.exception.value, ("caught", "k"))

    def test_futures_are_awaited_under_an_event_loop(self):
        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            loop.call_soon(fut.set_result, "later")
            inner = compiled(awaiting(fut))
            return await expression(awaiting(inner))()

        self.assertEqual(asyncio.run(main()), "later")


class CallResultsSettle(unittest.TestCase):
    """A host call's result is settled before compiled code sees it: futures
    and iterable-coroutine generators stay values there."""

    def test_results_of_host_calls(self):
        done = done_future(self)
        gen = iterable_coroutine()
        self.addCleanup(gen.close)
        cases = [
            ("plain value", 5, 5),
            ("compiled coroutine", compiled([(O.RETURN_CONST, "inline")]), "inline"),
            ("host coroutine", host_coroutine(), "host"),
            ("awaitable finishing at once", Now(), "now"),
        ]
        for name, value, want in cases:
            with self.subTest(name):
                rows = [(O.CONST, lambda v=value: v), (O.CALL, 0), (O.RETURN, 1)]
                self.assertEqual(drive(expression(rows)()), want)
                self.assertEqual(drive.handed_out, [])
        for name, value in [("future", done), ("iterable-coroutine generator", gen)]:
            with self.subTest(name):
                self.assertIs(run([(O.CONST, lambda v=value: v), (O.CALL, 0), (O.RETURN, 1)]), value)

    def test_a_suspending_result_suspends_the_drive(self):
        rows = [(O.CONST, Waits), (O.CALL, 0), (O.RETURN, 1)]
        self.assertEqual(drive(expression(rows)(), ["sent"]), ("got", "sent"))
        self.assertEqual(drive.handed_out, ["out"])


class AwaitFailures(unittest.TestCase):
    def test_errors_of_the_first_step_are_raised_at_the_await(self):
        class Raises:
            def __await__(self):
                raise ValueError("first step")

        class Fails:
            def __await__(self):
                raise KeyError("inside")
                yield  # pragma: no cover

        cases = [
            ("__await__ raises", Raises(), ValueError, "first step"),
            ("the awaitable raises", Fails(), KeyError, "inside"),
            ("compiled body raises", compiled([(O.CONST, KeyError("body")), (O.RAISE, 1)]),
             KeyError, "body"),
        ]
        for name, value, exc, text in cases:
            with self.subTest(name):
                with self.assertRaises(exc) as cm:
                    run(awaiting(value))
                self.assertEqual(cm.exception.args[0], text)

    def test_a_bad_count_is_refused(self):
        with self.assertRaisesRegex(RuntimeError, "AWAIT: arg must be 0 or 1"):
            run([(O.CONST, 1), (O.AWAIT, 2), (O.RETURN, 1)])


class AwaitLeaks(LeakCheck, unittest.TestCase):
    def test_repeated_awaits_leak_nothing(self):
        cases = [
            ("host coroutine", lambda: run(awaiting(host_coroutine()))),
            ("compiled coroutine", lambda: run(awaiting(compiled([(O.RETURN_CONST, 1)])))),
            ("suspending awaitable", lambda: drive(expression(awaiting(Waits()))(), ["s"])),
            ("failing awaitable", lambda: self.assertRaises(
                RuntimeError, run, awaiting(compiled([(O.CONST, RuntimeError("x")), (O.RAISE, 1)])))),
        ]
        for name, fn in cases:
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=2000)


if __name__ == "__main__":
    unittest.main()
