"""Expression and the compiled Coroutine: construction, the host coroutine
protocol (send, throw, close, demand, await), states and their errors, and
running under asyncio."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import unittest
import warnings
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck, run_python


class support_unraisable:
    """Collects the unraisable errors reported inside the block."""

    def __enter__(self):
        self.seen = []
        self.old = sys.unraisablehook
        sys.unraisablehook = self.seen.append
        return self.seen

    def __exit__(self, *exc):
        sys.unraisablehook = self.old
        return False


def coro_of(rows, ns=None):
    return lib.Expression(code(rows), namespace() if ns is None else ns)()


RET5 = [(O.RETURN_CONST, 5)]


def try_rows(body, handler, after=()):
    """try body; on a raise the handler rows (the exception handled there);
    then POP_TRY, the after rows and a return of the top value."""
    return [(O.PUSH_TRY, "h"), *body, (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), *handler, (O.LABEL, "end"), (O.POP_TRY, None), *after, (O.RETURN, 1)]


def handled():
    """Called from a handler in compiled code: the exception handled there."""
    return sys.exception()
RAISE_KEY = [(O.CONST, KeyError("body")), (O.RAISE, 1)]


def suspended_on_closing(test):
    """A coroutine suspended at its await on a host awaitable, and the list
    that awaitable appends True to when it is closed."""
    closed = []

    class Closing:
        def __await__(self):
            try:
                yield "waiting"
            finally:
                closed.append(True)

    coro = coro_of([(O.CONST, Closing()), (O.AWAIT, 1), (O.RETURN, 1)])
    coro.send(None)
    return coro, closed


class ExpressionTest(unittest.TestCase):
    def test_fields_and_call(self):
        c = code(RET5)
        ns = namespace()
        expr = lib.Expression(c, ns)
        self.assertIs(expr.code, c)
        self.assertIs(expr.ns, ns)
        coro = expr()
        self.assertIs(type(coro), lib.Coroutine)
        self.assertEqual(drive(coro), 5)
        self.assertEqual(drive(expr()), 5)  # a new coroutine per call

    def test_code_expression(self):
        c = code(RET5)
        ns = namespace()
        expr = c.expression(ns)
        self.assertIs(type(expr), lib.Expression)
        self.assertIs(expr.code, c)
        self.assertIs(expr.ns, ns)
        with self.assertRaises(TypeError) as cm:
            c.expression({})
        self.assertEqual(str(cm.exception), "Code.expression parent must be Namespace, not {}")

    def test_module_namespace(self):
        mod = lib.ModuleNamespace("m", {})
        self.assertEqual(drive(lib.Expression(code(RET5), mod)()), 5)

    def test_constructor_errors(self):
        c = code(RET5)
        cases = [
            ((3, namespace()), "Expression code must be Code, not 3"),
            ((c, {}), "Expression namespace must be Namespace, not {}"),
            ((c, None), "Expression namespace must be Namespace, not None"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    lib.Expression(*args)
                self.assertEqual(str(cm.exception), message)
        for args in ((), (c,), (c, namespace(), 1)):
            with self.subTest(nargs=len(args)):
                with self.assertRaises(TypeError):
                    lib.Expression(*args)
        with self.assertRaises(TypeError):
            lib.Expression(c, ns=namespace())

    def test_call_errors(self):
        expr = lib.Expression(code(RET5), namespace())
        with self.assertRaises(TypeError) as cm:
            expr(1)
        self.assertEqual(str(cm.exception), "Expression() takes no arguments")
        with self.assertRaises(TypeError) as cm:
            expr(x=1)
        self.assertEqual(str(cm.exception), "Expression takes no named arguments")

    def test_type(self):
        self.assertEqual(lib.Expression.__doc__,
                         "Callable(Code, namespace). Calling with () returns a Coroutine.")
        self.assertEqual(lib.Expression.__module__ + "." + lib.Expression.__name__,
                         "qelvani.lib.Expression")
        with self.assertRaises(TypeError):
            type("Sub", (lib.Expression,), {})
        expr = lib.Expression(code(RET5), namespace())
        with self.assertRaises(AttributeError):
            expr.code = None

    def test_two_calls_share_the_namespace(self):
        nspec = spec(local=("x",))
        ns = namespace(nspec)
        store = lib.Expression(code([(O.CONST, 9), (O.VAR_STORE, "x"), (O.RETURN_CONST, None)],
                                    nspec), ns)
        load = lib.Expression(code([(O.VAR, "x"), (O.RETURN, 1)], nspec), ns)
        drive(store())
        self.assertEqual(drive(load()), 9)
        self.assertEqual(ns.deref("x"), 9)

    def test_collected_with_a_cycle(self):
        class Sentinel:
            pass

        nspec = spec(local=("e", "s"))
        ns = namespace(nspec)
        ns.store("e", lib.Expression(code(RET5, nspec), ns))
        sentinel = Sentinel()
        ns.store("s", sentinel)
        ref = weakref.ref(sentinel)
        del ns, sentinel
        gc.collect()
        self.assertIsNone(ref())

    def test_code_that_yields(self):
        c = code([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)])
        expr = lib.Expression(c, namespace())
        self.assertIs(type(expr()), lib.AsyncGenerator)


class CoroutineProtocolTest(unittest.TestCase):
    def test_send_none_runs_to_stop_iteration(self):
        coro = coro_of(RET5)
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.value, 5)

    def test_tuple_result_is_one_value(self):
        coro = coro_of([(O.RETURN_CONST, (1, 2))])
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.value, (1, 2))
        self.assertEqual(cm.exception.args, ((1, 2),))

    def test_next_and_iter(self):
        coro = coro_of(RET5)
        self.assertIs(iter(coro), coro)
        self.assertIs(coro.__await__(), coro)
        with self.assertRaises(StopIteration) as cm:
            next(coro)
        self.assertEqual(cm.exception.value, 5)

    def test_non_none_send_into_new(self):
        coro = coro_of(RET5)
        with self.assertRaises(TypeError) as cm:
            coro.send(1)
        self.assertEqual(str(cm.exception),
                         "can't send non-None value to a just-started coroutine")
        self.assertIn("[new]", repr(coro))
        self.assertEqual(drive(coro), 5)

    def test_reuse_after_done(self):
        for rows in (RET5, RAISE_KEY):
            with self.subTest(rows=rows):
                coro = coro_of(rows)
                with self.assertRaises((StopIteration, KeyError)):
                    coro.send(None)
                self.assertIn("[done]", repr(coro))
                for step in (lambda: coro.send(None), lambda: next(coro),
                             lambda: coro.throw(ValueError)):
                    with self.assertRaises(RuntimeError) as cm:
                        step()
                    self.assertEqual(str(cm.exception), "cannot reuse already awaited coroutine")

    def test_errors_propagate(self):
        coro = coro_of(RAISE_KEY)
        with self.assertRaises(KeyError) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.args, ("body",))

    def test_repr(self):
        coro = coro_of(RET5)
        self.assertRegex(repr(coro), r"^<coroutine at 0x[0-9a-f]+ \[new\]>$")
        drive(coro)
        self.assertRegex(repr(coro), r"^<coroutine at 0x[0-9a-f]+ \[done\]>$")

    def test_type(self):
        self.assertEqual(lib.Coroutine.__doc__, "Qelvani coroutine wrapper")
        with self.assertRaises(TypeError):
            lib.Coroutine()
        with self.assertRaises(TypeError):
            type("Sub", (lib.Coroutine,), {})
        self.assertFalse(hasattr(lib.Coroutine, "__aiter__"))


class ContextBuildTest(unittest.TestCase):
    """The first send or throw builds the context; when the root frame cannot
    be made the error comes out of that step and the coroutine is done."""

    def fast_code_on_a_module(self):
        c = code([(O.FAST, 0), (O.RETURN, 1)], spec(local=("a",)))
        return lib.Expression(c, lib.ModuleNamespace("m", {}))()

    def test_frame_refused(self):
        steps = [
            ("send", lambda c: c.send(None)),
            ("throw", lambda c: c.throw(ValueError)),
            ("demand", lambda c: c.demand()),
        ]
        for label, step in steps:
            with self.subTest(label):
                coro = self.fast_code_on_a_module()
                with self.assertRaisesRegex(RuntimeError, "uses fast slots but namespace"):
                    step(coro)
                self.assertIn("[done]", repr(coro))
                with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited"):
                    coro.send(None)
                self.assertIsNone(coro.close())

    def test_frame_refused_leaks_nothing(self):
        def once():
            try:
                self.fast_code_on_a_module().send(None)
            except RuntimeError:
                pass

        LeakCheck.assertNoLeak(self, once, repeat=3000)


class ThrowCloseTest(unittest.TestCase):
    def test_throw_into_new_raises_at_the_start(self):
        coro = coro_of(RET5)
        with self.assertRaises(ValueError) as cm:
            coro.throw(ValueError("in"))
        self.assertEqual(cm.exception.args, ("in",))
        self.assertIn("[done]", repr(coro))

    def test_throw_forms(self):
        cases = [
            ((ValueError,), ValueError, ()),
            ((ValueError, "v"), ValueError, ("v",)),
            ((ValueError, ("a", "b")), ValueError, ("a", "b")),
            ((ValueError("i"),), ValueError, ("i",)),
            ((ValueError("i"), None), ValueError, ("i",)),
        ]
        for args, exc, exc_args in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    coro_of(RET5).throw(*args)
                self.assertEqual(cm.exception.args, exc_args)

    def test_throw_argument_errors_leave_the_coroutine_new(self):
        cases = [
            ((ValueError("i"), "v"), "instance exception may not have a separate value"),
            ((3,), "exceptions must be classes or instances deriving from BaseException"),
            ((object,), "exceptions must be classes or instances deriving from BaseException"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                coro = coro_of(RET5)
                with self.assertRaises(TypeError) as cm:
                    coro.throw(*args)
                self.assertEqual(str(cm.exception), message)
                self.assertIn("[new]", repr(coro))
        with self.assertRaises(TypeError):
            coro_of(RET5).throw()

    def test_close(self):
        coro = coro_of(RAISE_KEY)
        self.assertIsNone(coro.close())
        self.assertIn("[done]", repr(coro))
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            coro.send(None)
        self.assertIsNone(coro.close())
        done = coro_of(RET5)
        drive(done)
        self.assertIsNone(done.close())

    def test_close_while_suspended(self):
        coro = coro_of([(O.AWAIT, 0), (O.RETURN_CONST, "late")])
        self.assertIsNone(coro.send(None))
        self.assertIn("[waiting]", repr(coro))
        self.assertIsNone(coro.close())
        self.assertIn("[done]", repr(coro))

    def test_bare_await_result_is_the_sent_value(self):
        for sent in (None, "sent", (1, 2)):
            with self.subTest(sent=sent):
                coro = coro_of([(O.AWAIT, 0), (O.RETURN, 1)])
                self.assertIsNone(coro.send(None))
                self.assertIn("[waiting]", repr(coro))
                with self.assertRaises(StopIteration) as cm:
                    coro.send(sent)
                self.assertEqual(cm.exception.value, sent)

    def test_dropping_a_coroutine_suspended_at_a_bare_await(self):
        coro = coro_of([(O.AWAIT, 0), (O.RETURN_CONST, "late")])
        coro.send(None)
        with support_unraisable() as seen:
            del coro
            gc.collect()
        self.assertEqual(seen, [])

    def test_throw_while_suspended_raises_at_the_await(self):
        coro = coro_of([(O.AWAIT, 0), (O.RETURN_CONST, "late")])
        coro.send(None)
        with self.assertRaises(ValueError):
            coro.throw(ValueError)
        self.assertIn("[done]", repr(coro))


class DemandTest(unittest.TestCase):
    def test_demand_returns_the_value(self):
        self.assertEqual(coro_of(RET5).demand(), 5)
        self.assertEqual(coro_of([(O.RETURN_CONST, None)]).demand(), None)

    def test_demand_errors(self):
        with self.assertRaises(KeyError):
            coro_of(RAISE_KEY).demand()
        coro = coro_of(RET5)
        coro.demand()
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            coro.demand()

    def test_demand_stops_at_a_suspension(self):
        # A bare await suspends like a host awaitable does: demand cannot go
        # on, and the coroutine stays resumable.
        coro = coro_of([(O.AWAIT, 0), (O.RETURN, 1)])
        with self.assertRaises(RuntimeError) as cm:
            coro.demand()
        self.assertEqual(str(cm.exception),
                         "coroutine.demand() cannot complete: coroutine is waiting on a "
                         "Python awaitable; use async await")
        self.assertIn("[waiting]", repr(coro))
        with self.assertRaises(StopIteration) as stop:
            coro.send(7)
        self.assertEqual(stop.exception.value, 7)

    def test_demand_over_awaited_compiled_coroutines(self):
        inner = coro_of([(O.RETURN_CONST, "in")])
        self.assertEqual(coro_of([(O.CONST, inner), (O.AWAIT, 1), (O.RETURN, 1)]).demand(),
                         "in")

    def test_demand_while_waiting_on_a_host_awaitable(self):
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            coro = coro_of([(O.CONST, fut), (O.AWAIT, 1), (O.RETURN, 1)])
            with self.assertRaises(RuntimeError) as cm:
                coro.demand()
            self.assertEqual(str(cm.exception),
                             "coroutine.demand() cannot complete: coroutine is waiting on a "
                             "Python awaitable; use async await")
            self.assertIn("[waiting]", repr(coro))
            coro.close()
        finally:
            loop.close()


class AsyncioTest(unittest.TestCase):
    def test_asyncio_run(self):
        self.assertEqual(asyncio.run(coro_of(RET5)), 5)

    def test_bare_await_yields_to_the_loop(self):
        # A bare await hands None to the task, which reschedules it (like
        # asyncio.sleep(0)); other tasks run in between.
        order = []

        async def other():
            order.append("other")

        async def main():
            task = asyncio.ensure_future(other())
            result = await coro_of([(O.AWAIT, 0), (O.AWAIT, 0), (O.RETURN_CONST, "end")])
            order.append(result)
            await task
            return order

        self.assertEqual(asyncio.run(main()), ["other", "end"])

    def test_awaited_from_a_python_coroutine(self):
        async def outer():
            first = await coro_of(RET5)
            try:
                await coro_of(RAISE_KEY)
            except KeyError as exc:
                return first, exc.args
        self.assertEqual(asyncio.run(outer()), (5, ("body",)))

    def test_awaiting_a_future(self):
        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            loop.call_later(0.01, fut.set_result, "from future")
            return await coro_of([(O.CONST, fut), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertEqual(asyncio.run(main()), "from future")

    def test_awaiting_a_python_coroutine(self):
        async def helper():
            await asyncio.sleep(0)
            return "helped"

        inner = helper()
        self.addCleanup(inner.close)

        async def main():
            return await coro_of([(O.CONST, inner), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertEqual(asyncio.run(main()), "helped")

    def test_send_into_a_waiting_coroutine_goes_to_the_awaitable(self):
        class Awaitable:
            def __await__(self):
                got = yield "first"
                got2 = yield ("second", got)
                return ("done", got2)

        coro = coro_of([(O.CONST, Awaitable()), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertEqual(coro.send(None), "first")
        self.assertEqual(coro.send("a"), ("second", "a"))
        with self.assertRaises(StopIteration) as cm:
            coro.send("b")
        self.assertEqual(cm.exception.value, ("done", "b"))

    def test_throw_into_a_waiting_coroutine(self):
        class Catching:
            def __await__(self):
                try:
                    yield "waiting"
                except ValueError:
                    return "caught"

        class Yielding:
            def __await__(self):
                try:
                    yield "waiting"
                except ValueError:
                    yield "again"
                return "end"

        coro = coro_of([(O.CONST, Catching()), (O.AWAIT, 1), (O.RETURN, 1)])
        coro.send(None)
        with self.assertRaises(StopIteration) as cm:
            coro.throw(ValueError)
        self.assertEqual(cm.exception.value, "caught")

        coro = coro_of([(O.CONST, Yielding()), (O.AWAIT, 1), (O.RETURN, 1)])
        coro.send(None)
        self.assertEqual(coro.throw(ValueError), "again")
        self.assertIn("[waiting]", repr(coro))
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.value, "end")

    def test_stepping_itself_from_inside_its_drive(self):
        # The awaitable's first step runs inside the coroutine's own drive;
        # stepping, throwing into or closing the coroutine there is refused.
        class Reentrant:
            def __init__(self, step):
                self.step = step
                self.coro = None

            def __await__(self):
                self.step(self.coro)
                return "unreached"
                yield

        steps = [
            ("send", lambda c: c.send(None)),
            ("throw", lambda c: c.throw(ValueError)),
            ("close", lambda c: c.close()),
        ]
        for label, step in steps:
            with self.subTest(label):
                awaitable = Reentrant(step)
                coro = coro_of([(O.CONST, awaitable), (O.AWAIT, 1), (O.RETURN, 1)])
                awaitable.coro = coro
                with self.assertRaises(RuntimeError) as cm:
                    coro.send(None)
                self.assertEqual(str(cm.exception), "coroutine already being awaited")
                self.assertIn("[done]", repr(coro))
                awaitable.coro = None

    def test_awaitable_error_is_raised_at_the_await(self):
        class Failing:
            def __await__(self):
                yield "once"
                raise OSError("awaitable failed")

        coro = coro_of([(O.CONST, Failing()), (O.AWAIT, 1), (O.RETURN, 1)])
        coro.send(None)
        with self.assertRaisesRegex(OSError, "awaitable failed"):
            coro.send(None)
        self.assertIn("[done]", repr(coro))

    def test_close_closes_the_awaitable(self):
        coro, closed = suspended_on_closing(self)
        self.assertIsNone(coro.close())
        self.assertEqual(closed, [True])
        self.assertIn("[done]", repr(coro))

    def test_close_closes_an_awaited_host_coroutine_held_elsewhere(self):
        log = []

        class Waiter:
            def __await__(self):
                yield "waiting"

        async def helper():
            try:
                await Waiter()
            finally:
                log.append("inner finally")
        inner = helper()
        coro = coro_of([(O.CONST, inner), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertEqual(coro.send(None), "waiting")
        self.assertIsNone(coro.close())
        self.assertEqual(log, ["inner finally"])
        self.assertIsNone(inner.cr_frame)


class SnapshotTest(unittest.TestCase):
    """A coroutine runs with the domain and parameter cells current when it
    was made, not those of the place where it is first stepped."""

    READ = [(O.PARAM_CONST, ("p", "unbound")), (O.RETURN, 1)]

    def test_parameter_cells_captured_at_creation(self):
        made = []

        def make():
            made.append(coro_of(self.READ))

        def rebind():
            lib.ParamRef("p").store("rebound")
        # (parameterize ((p "bound")) (make) (rebind)), then made again outside.
        rows = [(O.CONST, "bound"), (O.PUSH_PARAM, ("p",)), (O.CONST, make), (O.CALL, 0),
                (O.POP, 1), (O.CONST, rebind), (O.CALL, 0), (O.POP, 1), (O.POP_PARAM, None),
                (O.CONST, make), (O.CALL, 0), (O.RETURN, 1)]
        drive(coro_of(rows))
        inside, outside = made
        # The cells are shared with the extent: a store made after the
        # coroutine was created is what it reads.
        self.assertEqual(drive(inside), "rebound")
        self.assertEqual(drive(outside), "unbound")

    def test_a_fresh_domain_without_any_entered(self):
        run_python("""
            import qelvani.lib as lib
            from tests.qelasm import O, code, drive, namespace
            probe = lambda: lib.Domain.current_domain()
            coro = lib.Expression(code([(O.CONST, probe), (O.CALL, 0), (O.RETURN, 1)]),
                                  namespace())()
            dom = drive(coro)
            assert type(dom) is lib.Domain, dom
            with lib.Domain() as entered:
                coro = lib.Expression(code([(O.CONST, probe), (O.CALL, 0), (O.RETURN, 1)]),
                                      namespace())()
            assert drive(coro) is entered
        """)


class ObligationsTest(unittest.TestCase):
    """A coroutine suspended on a host awaitable inside a finally region
    inside a with-block: however it is ended, the finally handler and the
    manager's exit run exactly once."""

    class Manager:
        def __init__(self, log):
            self.log = log

        def __enter__(self):
            return self

        def __exit__(self, typ, exc, tb):
            self.log.append(("exit", typ))
            return False

    class Waiter:
        def __await__(self):
            yield "waiting"
            return "resumed"

    def suspended(self, waiter=None):
        """The coroutine (stepped to its await unless a waiter is given) and
        the log of its finally handler and manager exit."""
        log = []
        note = lambda: log.append("finally")
        rows = [(O.CONST, self.Manager(log)), (O.PUSH_WITH, None),
                (O.PUSH_FINALLY, "fin"), (O.CONST, waiter or self.Waiter()), (O.AWAIT, 1),
                (O.CLEAR_FINALLY, None), (O.LABEL, "fin"), (O.CONST, note), (O.CALL, 0),
                (O.POP, 1), (O.POP_FINALLY, None), (O.POP_WITH, None), (O.RETURN, 1)]
        coro = coro_of(rows)
        if waiter is None:
            self.assertEqual(coro.send(None), "waiting")
        return coro, log

    def test_every_way_out(self):
        def resumed():
            coro, log = self.suspended()
            self.assertEqual(drive(coro), "resumed")
            return log

        def closed():
            coro, log = self.suspended()
            self.assertIsNone(coro.close())
            return log

        def thrown():
            coro, log = self.suspended()
            with self.assertRaises(KeyError):
                coro.throw(KeyError("k"))
            return log

        def dropped():
            coro, log = self.suspended()
            with support_unraisable() as seen:
                del coro
                gc.collect()
            self.assertEqual(seen, [])
            return log

        def cancelled():
            # A task runs the body to its await of a future, then is cancelled.
            async def main():
                coro, log = self.suspended(asyncio.get_running_loop().create_future())
                task = asyncio.ensure_future(coro)
                await asyncio.sleep(0)
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                return log
            return asyncio.run(main())

        cases = [(resumed, None), (closed, GeneratorExit), (thrown, KeyError),
                 (dropped, GeneratorExit), (cancelled, asyncio.CancelledError)]
        for finish, exc_type in cases:
            with self.subTest(finish.__name__):
                self.assertEqual(finish(), ["finally", ("exit", exc_type)])


class BusyWhileReleasingTest(unittest.TestCase):
    """An exception whose release runs host code that steps the coroutine:
    the step is refused while the coroutine still settles the drive that
    released it, and the coroutine goes on unharmed afterwards."""

    def test_a_finaliser_of_a_released_exception_cannot_step_it(self):
        attempts = []
        holder = []

        class Evil(Exception):
            def __del__(self):
                try:
                    holder[0].send(None)
                    attempts.append("stepped")
                except BaseException as exc:  # what the step answered
                    attempts.append(str(exc))

        class RaisesOnResume:
            def __await__(self):
                yield "out"
                raise Evil()

        # Caught, then the body suspends again at a bare await after the
        # handler, so that nothing but the driver holds the exception.
        after = [(O.POP, 1), (O.AWAIT, 0)]
        cases = [
            ("the awaitable raises", [(O.CONST, RaisesOnResume()), (O.AWAIT, 1)],
             lambda c: (c.send(None), c.send(None))),
            ("thrown in", [(O.AWAIT, 0)], lambda c: (c.send(None), c.throw(Evil))),
        ]
        for label, body, steps in cases:
            with self.subTest(label):
                attempts.clear()
                coro = coro_of(try_rows(body, [(O.CONST, "caught")], after))
                holder[:] = [coro]
                steps(coro)
                self.assertEqual(attempts, ["coroutine already being awaited"])
                self.assertIn("[waiting]", repr(coro))
                with self.assertRaises(StopIteration) as cm:
                    coro.send("end")
                self.assertEqual(cm.exception.value, "end")
        holder.clear()


class CloseStatesTest(unittest.TestCase):
    def test_a_body_catching_generator_exit(self):
        # Returning from the handler ends the close; awaiting again there
        # is refused with "coroutine ignored GeneratorExit".
        returns = coro_of(try_rows([(O.AWAIT, 0)], [(O.CONST, "handled")]))
        returns.send(None)
        self.assertIsNone(returns.close())
        self.assertIn("[done]", repr(returns))

        suspends = coro_of(try_rows([(O.AWAIT, 0)], [(O.AWAIT, 0)]))
        suspends.send(None)
        with self.assertRaises(RuntimeError) as cm:
            suspends.close()
        self.assertEqual(str(cm.exception), "coroutine ignored GeneratorExit")
        self.assertIn("[waiting]", repr(suspends))
        # The handler's await ends and the body returns.
        with self.assertRaises(StopIteration):
            suspends.send(None)

    def test_the_body_sees_generator_exit(self):
        seen = []
        coro = coro_of(try_rows([(O.AWAIT, 0)], [(O.CONST, seen.append), (O.CONST, handled),
                                                 (O.CALL, 0), (O.CALL, 1)]))
        coro.send(None)
        self.assertIsNone(coro.close())
        self.assertEqual([type(e) for e in seen], [GeneratorExit])

    def test_a_failing_close_propagates(self):
        coro = coro_of(try_rows([(O.AWAIT, 0)], [(O.CONST, KeyError("in close")), (O.RAISE, 1)]))
        coro.send(None)
        with self.assertRaises(KeyError):
            coro.close()
        self.assertIn("[done]", repr(coro))

    def test_the_finaliser_denies_suspension_while_closing(self):
        # Dropped while suspended, the coroutine is closed with suspension
        # denied: an await in its handler raises the sync violation, which
        # is reported as unraisable instead of suspending a dead coroutine.
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        coro = coro_of(try_rows([(O.AWAIT, 0)], [(O.CONST, loop.create_future()), (O.AWAIT, 1)]))
        coro.send(None)
        with support_unraisable() as seen:
            del coro
            gc.collect()
        self.assertEqual(len(seen), 1)
        self.assertIs(type(seen[0].exc_value), lib.QelvaniSyncViolation)
        self.assertEqual(str(seen[0].exc_value), "async suspension is not allowed in demand_sync")


class StopIterationTest(unittest.TestCase):
    def test_a_body_raising_stop_iteration(self):
        for step in (lambda c: c.send(None), lambda c: c.demand(), asyncio.run):
            with self.subTest(step=step):
                stop = StopIteration("out")
                coro = coro_of([(O.CONST, stop), (O.RAISE, 1)])
                with self.assertRaises(RuntimeError) as cm:
                    step(coro)
                self.assertEqual(str(cm.exception), "coroutine raised StopIteration")
                self.assertIs(cm.exception.__cause__, stop)
                self.assertIs(cm.exception.__context__, stop)


class HostViewTest(unittest.TestCase):
    def test_what_host_tests_answer(self):
        coro = coro_of(RET5)
        self.assertTrue(inspect.isawaitable(coro))
        self.assertTrue(asyncio.iscoroutine(coro))
        self.assertIsInstance(coro, collections.abc.Coroutine)
        # Not the host's own coroutine type, and none of its attributes.
        self.assertFalse(inspect.iscoroutine(coro))
        for name in ("cr_frame", "cr_code", "cr_await", "cr_running", "gi_frame"):
            self.assertFalse(hasattr(coro, name), name)
        coro.close()

    def test_dropping_a_never_awaited_coroutine_warns_nothing(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            coro = coro_of(RET5)
            del coro
            gc.collect()
        self.assertEqual(caught, [])


class AsyncioTaskTest(unittest.TestCase):
    def test_cancelling_a_task_while_the_body_awaits_a_future(self):
        seen = []

        def note():
            seen.append(sys.exception())

        async def main():
            fut = asyncio.get_running_loop().create_future()
            body = try_rows([(O.CONST, fut), (O.AWAIT, 1)], [(O.CONST, note), (O.CALL, 0),
                                                              (O.RAISE, 0)])
            task = asyncio.ensure_future(coro_of(body))
            await asyncio.sleep(0)
            self.assertFalse(task.done())
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return task, fut
        task, fut = asyncio.run(main())
        self.assertTrue(task.cancelled())
        self.assertTrue(fut.cancelled())
        self.assertEqual([type(e) for e in seen], [asyncio.CancelledError])

    def test_a_body_that_swallows_the_cancellation(self):
        async def main():
            fut = asyncio.get_running_loop().create_future()
            body = try_rows([(O.CONST, fut), (O.AWAIT, 1)], [(O.CONST, "survived")])
            task = asyncio.ensure_future(coro_of(body))
            await asyncio.sleep(0)
            task.cancel()
            return await task
        self.assertEqual(asyncio.run(main()), "survived")

    def test_wait_for_with_a_timeout(self):
        cleaned = []

        async def long_sleep():
            try:
                await asyncio.sleep(3600)
            finally:
                cleaned.append(True)

        async def main():
            coro = coro_of([(O.CONST, long_sleep), (O.CALL, 0), (O.RETURN, 1)])
            with self.assertRaises(TimeoutError):
                await asyncio.wait_for(coro, 0.01)
            self.assertIn("[done]", repr(coro))
            fast = coro_of([(O.CONST, asyncio.sleep), (O.CONST, 0), (O.CONST, "in time"),
                            (O.CALL, 2), (O.RETURN, 1)])
            return await asyncio.wait_for(fast, 5)
        self.assertEqual(asyncio.run(main()), "in time")
        self.assertEqual(cleaned, [True])

    def test_gather_and_tasks(self):
        async def main():
            sleeper = coro_of([(O.CONST, asyncio.sleep), (O.CONST, 0.001), (O.CONST, 6),
                               (O.CALL, 2), (O.RETURN, 1)])
            task = asyncio.get_running_loop().create_task(coro_of([(O.RETURN_CONST, 7)]))
            repr(task)  # the task's repr reads the coroutine's optional attributes
            return await asyncio.gather(coro_of(RET5), sleeper, task,
                                        coro_of(RAISE_KEY), return_exceptions=True)
        five, six, seven, err = asyncio.run(main())
        self.assertEqual((five, six, seven), (5, 6, 7))
        self.assertIsInstance(err, KeyError)


class AsyncioLeakTest(LeakCheck, unittest.TestCase):
    def test_cancellations_and_timeouts_leak_nothing(self):
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        nspec = spec(local=("fut",))
        waits = code([(O.VAR, "fut"), (O.AWAIT, 1), (O.RETURN, 1)], nspec)
        sleeps = code([(O.CONST, asyncio.sleep), (O.CONST, 10), (O.CALL, 1), (O.RETURN, 1)])

        async def one():
            ns = namespace(nspec, fut=loop.create_future())
            task = asyncio.ensure_future(lib.Expression(waits, ns)())
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            try:
                await asyncio.wait_for(lib.Expression(sleeps, namespace())(), 0)
            except TimeoutError:
                pass
        self.assertNoLeak(lambda: loop.run_until_complete(one()), repeat=2000)


class LifecycleTest(unittest.TestCase):
    def test_dropping_a_new_coroutine_runs_nothing(self):
        ran = []

        class Marker(Exception):
            def __init__(self):
                ran.append(True)

        coro = coro_of([(O.CONST, Marker), (O.RAISE, 1)])
        del coro
        gc.collect()
        self.assertEqual(ran, [])

    def test_dropping_a_suspended_coroutine_closes_it(self):
        coro, closed = suspended_on_closing(self)
        del coro
        gc.collect()
        self.assertEqual(closed, [True])

    def test_a_suspended_coroutine_in_a_cycle_is_closed_and_collected(self):
        closed = []

        class Closing:
            def __await__(self):
                try:
                    yield "waiting"
                finally:
                    closed.append(True)
        class Sentinel:
            pass
        nspec = spec(local=("me", "aw", "s"))
        sentinel = Sentinel()
        ns = namespace(nspec, aw=Closing(), s=sentinel)
        coro = lib.Expression(code([(O.VAR, "aw"), (O.AWAIT, 1), (O.RETURN, 1)], nspec), ns)()
        ns.store("me", coro)  # the body's namespace holds the coroutine
        self.assertEqual(coro.send(None), "waiting")
        ref = weakref.ref(sentinel)
        del coro, ns, sentinel
        gc.collect()
        self.assertEqual(closed, [True])
        self.assertIsNone(ref())

    def test_no_leaks(self):
        c = code(RET5)
        # A class, so that each run raises a fresh instance (a pooled
        # instance would collect a traceback entry per run).
        fail = code([(O.CONST, KeyError), (O.RAISE, 1)])
        pause = code([(O.AWAIT, 0), (O.RETURN, 1)])
        ns = namespace()

        def once():
            drive(lib.Expression(c, ns)())
            coro = lib.Expression(fail, ns)()
            try:
                coro.send(None)
            except KeyError:
                pass
            lib.Expression(c, ns)().close()
            lib.Expression(c, ns)()
            # Suspended at a bare await: resumed, closed, or dropped.
            for finish in (lambda co: drive(co, ["sent"]), lambda co: co.close(), None):
                co = lib.Expression(pause, ns)()
                co.send(None)
                if finish:
                    finish(co)
                del co

        LeakCheck.assertNoLeak(self, once, repeat=3000)

    def test_collected_in_a_cycle(self):
        class Sentinel:
            pass

        nspec = spec(local=("c", "s"))
        ns = namespace(nspec)
        ns.store("c", lib.Expression(code(RET5, nspec), ns)())
        sentinel = Sentinel()
        ns.store("s", sentinel)
        ref = weakref.ref(sentinel)
        del ns, sentinel
        gc.collect()
        self.assertIsNone(ref())

    def test_interpreter_exit_with_live_coroutines(self):
        run_python("""
            import qelvani.lib as lib
            from tests.qelasm import O, code, namespace
            keep = [lib.Expression(code([(O.AWAIT, 0), (O.RETURN_CONST, 1)]), namespace())()
                    for _ in range(3)]
            try:
                keep[0].send(None)
            except SystemError:
                pass
        """)


if __name__ == "__main__":
    unittest.main()
