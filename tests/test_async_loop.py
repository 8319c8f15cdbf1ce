"""The loop driver: `drive_async_loop(coro)` runs a coroutine on a fresh
event loop and shuts the loop down afterwards in every outcome."""

import asyncio
import unittest

import qelvani.lib as lib
from tests.qelasm import O, function
from tests.support import LeakCheck, run_python


def calls(*steps, ret=None):
    """A compiled function of no arguments that makes each call in steps
    (callable, *constant arguments) in turn, each result settled and
    dropped except the last, which is returned unless ret is given."""
    rows = []
    for i, (fn, *args) in enumerate(steps):
        rows += [(O.CONST, fn)] + [(O.CONST, a) for a in args] + [(O.CALL, len(args))]
        if i < len(steps) - 1:
            rows.append((O.POP, 1))
    if ret is not None:
        rows += [(O.POP, 1), (O.CONST, ret)]
    return function(rows + [(O.RETURN, 1)], (), "entry")


def current_loop():
    """The loop set for this thread (None when reset), read without making one."""
    return asyncio.get_event_loop_policy()._local._loop


class DriveTest(unittest.TestCase):
    def test_runs_a_compiled_entry_point(self):
        self.assertEqual(lib.drive_async_loop(function([(O.RETURN_CONST, 5)], (), "f")()), 5)
        # Its awaits of host coroutines suspend on the loop.
        entry = calls((asyncio.sleep, 0.001), (asyncio.sleep, 0, "slept"))
        self.assertEqual(lib.drive_async_loop(entry()), "slept")
        self.assertIsNone(current_loop())

    def test_runs_a_host_coroutine(self):
        async def main():
            await asyncio.sleep(0)
            return asyncio.get_running_loop()
        loop = lib.drive_async_loop(main())
        self.assertTrue(loop.is_closed())

    def test_each_call_uses_a_new_loop_and_resets_the_current_one(self):
        entry = calls((asyncio.get_running_loop,))
        first = lib.drive_async_loop(entry())
        self.assertIsNone(current_loop())
        second = lib.drive_async_loop(entry())
        self.assertIsNot(first, second)
        self.assertTrue(first.is_closed() and second.is_closed())
        self.assertIsNone(current_loop())

    def test_a_task_left_running_is_cancelled_at_shutdown(self):
        seen = []

        async def background():
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise
        entry = calls((asyncio.sleep, 0), (lambda: asyncio.ensure_future(background()),),
                      (asyncio.sleep, 0), ret="result")
        self.assertEqual(lib.drive_async_loop(entry()), "result")
        self.assertEqual(seen, ["cancelled"])

    def test_a_raising_coroutine_still_closes_the_loop(self):
        loops = []

        async def fails_when_cancelled():
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                raise OSError("while gathered")

        def spawn():
            loops.append(asyncio.get_running_loop())
            return asyncio.ensure_future(fails_when_cancelled())
        entry = calls((spawn,), (asyncio.sleep, 0), (dict.__getitem__, {}, "missing"))
        with self.assertRaises(KeyError) as cm:
            lib.drive_async_loop(entry())
        self.assertEqual(cm.exception.args, ("missing",))
        self.assertTrue(loops[0].is_closed())
        self.assertIsNone(current_loop())

    def test_bad_arguments(self):
        with self.assertRaises(TypeError):
            lib.drive_async_loop()
        with self.assertRaises(TypeError):
            lib.drive_async_loop(1, 2)
        with self.assertRaisesRegex(TypeError, "coroutine or an awaitable is required"):
            lib.drive_async_loop(5)
        self.assertIsNone(current_loop())

    def test_doc(self):
        self.assertEqual(lib.drive_async_loop.__doc__,
                         "drive_async_loop(coro) -> result\n"
                         "Run coroutine without asyncio.Runner SIGINT handling")

    def test_no_leaks(self):
        entry = calls((asyncio.sleep, 0, "x"))
        LeakCheck.assertNoLeak(self, lambda: lib.drive_async_loop(entry()), repeat=300, slack=100)


class FailingShutdownLoop(asyncio.SelectorEventLoop):
    async def shutdown_default_executor(self, timeout=None):
        raise OSError("executor shutdown failed")


class FailingShutdownPolicy(asyncio.DefaultEventLoopPolicy):
    def new_event_loop(self):
        loop = FailingShutdownLoop()
        self.made = loop
        return loop


class ShutdownTest(unittest.TestCase):
    def setUp(self):
        self.old = asyncio.get_event_loop_policy()
        self.policy = FailingShutdownPolicy()
        asyncio.set_event_loop_policy(self.policy)
        self.addCleanup(asyncio.set_event_loop_policy, self.old)

    def test_a_shutdown_error_replaces_the_result(self):
        with self.assertRaisesRegex(OSError, "executor shutdown failed"):
            lib.drive_async_loop(calls((asyncio.sleep, 0, "dropped"))())
        self.assertTrue(self.policy.made.is_closed())
        self.assertIsNone(self.policy._local._loop)

    def test_the_run_error_wins_over_a_shutdown_error(self):
        with self.assertRaises(KeyError):
            lib.drive_async_loop(calls((dict.__getitem__, {}, "k"))())
        self.assertTrue(self.policy.made.is_closed())


class LookupTest(unittest.TestCase):
    def test_asyncio_functions_are_checked_on_the_first_call(self):
        # In a child: the functions are cached by the first successful call.
        proc = run_python("""
            import asyncio
            import qelvani.lib as lib
            saved = asyncio.gather
            asyncio.gather = 5
            try:
                lib.drive_async_loop(None)
            except TypeError as exc:
                print(exc)
            del asyncio.gather
            try:
                lib.drive_async_loop(None)
            except AttributeError:
                print("missing")
            asyncio.gather = saved

            async def main():
                return "ok"
            print(lib.drive_async_loop(main()))
            """)
        self.assertEqual(proc.stdout, "asyncio.gather is not callable\nmissing\nok\n")


if __name__ == "__main__":
    unittest.main()
