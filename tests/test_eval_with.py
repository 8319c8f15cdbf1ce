"""With-blocks: PUSH_WITH / POP_WITH and PUSH_DYN_WITH / POP_DYN_WITH.

The manager's enter method runs when the block opens and its value is bound
to the block's name; its exit method runs exactly once however the block is
left (normal end, raise, return, break, continue), with the exception that is
leaving or with None three times. An exit returning a true value swallows the
exception and the block's value is then None; an exit that raises keeps the
carried exception as the new one's context. Managers may be host objects,
objects whose methods are compiled functions (run as evaluator frames) or
asynchronous managers whose methods are awaited by the drive.
"""

import asyncio
import sys
import threading
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, expression, function, run, spec
from tests.support import LeakCheck

S = spec(local=("x", "i", "mgr"))


def with_block(body, name="x", mgr=None, dyn=False):
    """A with-block over the manager pushed by `mgr` rows (the constant bound
    as "mgr" when absent) running body."""
    push, pop = (O.PUSH_DYN_WITH, O.POP_DYN_WITH) if dyn else (O.PUSH_WITH, O.POP_WITH)
    return [*(mgr or [(O.VAR, "mgr")]), (push, name), *body, (pop, None)]


def run_block(mgr, body, *, name="x", after=((O.RETURN, 1),), dyn=False, nspec=S):
    return run([*with_block(body, name, dyn=dyn), *after], nspec, mgr=mgr)


class Manager:
    """Records its enter and exit calls; the exit returns `swallow`, or
    raises `exit_raises` when it is set."""

    def __init__(self, swallow=False, exit_raises=None, enter_value="entered"):
        self.log = []
        self.swallow = swallow
        self.exit_raises = exit_raises
        self.enter_value = enter_value

    def __enter__(self):
        self.log.append("enter")
        return self.enter_value

    def __exit__(self, typ, exc, tb):
        self.log.append(("exit", typ, exc, tb))
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.swallow

    def exits(self):
        return [entry for entry in self.log if entry != "enter"]


BOOM = ((O.CONST, ValueError), (O.CONST, "boom"), (O.CALL, 1), (O.RAISE, 1))


class NormalEndTest(unittest.TestCase):
    def test_enter_value_is_bound_and_exit_runs_once_with_nones(self):
        m = Manager()
        self.assertEqual(run_block(m, [(O.FAST, 0)]), "entered")
        self.assertEqual(m.log, ["enter", ("exit", None, None, None)])

    def test_the_body_value_is_the_block_value(self):
        m = Manager(swallow=True)
        # A true exit result matters only when an exception is leaving.
        self.assertEqual(run_block(m, [(O.CONST, "body")], name=None), "body")
        self.assertEqual(len(m.exits()), 1)

    def test_a_body_without_value_pushes_nothing(self):
        m = Manager()
        rows = [(O.CONST, "below"), *with_block([], None), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, mgr=m), "below")
        self.assertEqual(len(m.exits()), 1)

    def test_name_none_drops_the_enter_value(self):
        rows = [*with_block([(O.FAST, 0)], None), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, mgr=Manager(), x="untouched"), "untouched")

    def test_binding_a_name_the_namespace_lacks(self):
        # A plain namespace without that binding refuses the store.
        with self.assertRaises(NameError):
            run_block(Manager(), [(O.CONST, 1)], name="nowhere")

    def test_dynamic_with_block(self):
        m = Manager()
        self.assertEqual(run_block(m, [(O.FAST, 0)], dyn=True), "entered")
        self.assertEqual(m.log, ["enter", ("exit", None, None, None)])

    def test_unbound_method_descriptor_manager(self):
        # A lock's methods are method descriptors, called with the lock.
        lock = threading.Lock()
        held = run_block(lock, [(O.CONST, lock.locked), (O.CALL, 0)], name=None)
        self.assertTrue(held)
        self.assertFalse(lock.locked())

    def test_nested_blocks_exit_innermost_first(self):
        order = []

        class Named:
            def __init__(self, tag):
                self.tag = tag

            def __enter__(self):
                order.append("enter " + self.tag)

            def __exit__(self, *exc):
                order.append("exit " + self.tag)

        inner = with_block([(O.CONST, "v")], None, mgr=[(O.CONST, Named("b"))])
        rows = [*with_block(inner, None, mgr=[(O.CONST, Named("a"))]), (O.RETURN, 1)]
        self.assertEqual(run(rows, S), "v")
        self.assertEqual(order, ["enter a", "enter b", "exit b", "exit a"])


class ProtocolTest(unittest.TestCase):
    def test_missing_methods(self):
        class OnlyEnter:
            def __enter__(self):
                pass

        class AsyncEnterOnly:
            async def __aenter__(self):
                pass

        class Neither:
            pass

        short = "'%s' object does not support the context manager protocol"
        cases = [
            (Neither(), short % "Neither"),
            (OnlyEnter(), short % "OnlyEnter" + " (missed __exit__ method)"),
            (AsyncEnterOnly(), short % "AsyncEnterOnly"),
            (42, short % "int"),
        ]
        for mgr, message in cases:
            with self.subTest(type(mgr).__name__):
                with self.assertRaises(TypeError) as cm:
                    run_block(mgr, [(O.CONST, 1)])
                self.assertEqual(str(cm.exception), message)

    def test_instance_attributes_are_not_consulted(self):
        class Plain:
            pass

        obj = Plain()
        obj.__enter__ = lambda: None
        obj.__exit__ = lambda *a: None
        with self.assertRaises(TypeError):
            run_block(obj, [(O.CONST, 1)])

    def test_an_incomplete_async_pair_falls_back_to_the_sync_pair(self):
        class Mixed(Manager):
            async def __aenter__(self):
                raise AssertionError("not used")

        m = Mixed()
        self.assertEqual(run_block(m, [(O.FAST, 0)]), "entered")
        self.assertEqual(len(m.exits()), 1)

    def test_enter_failure_skips_the_exit(self):
        class Failing(Manager):
            def __enter__(self):
                raise KeyError("no")

        m = Failing()
        with self.assertRaises(KeyError):
            run_block(m, [(O.CONST, 1)])
        self.assertEqual(m.log, [])

    def test_enter_failure_inside_a_try_leaves_the_chain_clean(self):
        class Failing(Manager):
            def __enter__(self):
                raise KeyError("no")

        m = Failing()
        rows = [(O.PUSH_TRY, "h"), *with_block([(O.CONST, 1)]), (O.CLEAR_TRY, None),
                (O.LABEL, "h"), (O.CONST, "caught"), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, mgr=m), "caught")
        self.assertEqual(m.log, [])

    def test_a_tail_call_inside_a_with_block_is_refused_at_assembly(self):
        rows = [*with_block([(O.CONST, len), (O.CONST, "ab"), (O.TAIL_CALL, 1)]), (O.RETURN, 1)]
        with self.assertRaises(ValueError) as cm:
            code(rows, S)
        self.assertIn("non-discardable", str(cm.exception))


class RaiseTest(unittest.TestCase):
    def test_exit_sees_the_exception_and_it_propagates(self):
        m = Manager()
        with self.assertRaises(ValueError) as cm:
            run_block(m, list(BOOM))
        err = cm.exception
        self.assertEqual(m.exits(), [("exit", ValueError, err, err.__traceback__)])
        self.assertIsNone(sys.exception())

    def test_a_swallowing_exit_resumes_after_the_block_with_none(self):
        m = Manager(swallow=True)
        rows = [(O.CONST, "below"), *with_block([(O.CONST, "junk"), *BOOM]),
                (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, mgr=m), ["below", None])
        self.assertEqual(len(m.exits()), 1)
        self.assertIsInstance(m.exits()[0][2], ValueError)

    def test_a_raise_in_a_called_function_is_swallowed_in_the_caller(self):
        inner = function([*BOOM, (O.RETURN, 1)])
        rows = [*with_block([(O.CONST, inner), (O.CALL, 0)]), (O.CONST, "after"),
                (O.BUILD_LIST, 2), (O.RETURN, 1)]
        for m in (Manager(swallow=True), compiled_manager(exit_result=True)):
            with self.subTest(manager=type(m).__name__):
                self.assertEqual(run(rows, S, mgr=m), [None, "after"])

    def test_swallow_by_truth_value(self):
        for result, swallowed in ((1, True), ("", False), ([0], True), (None, False)):
            with self.subTest(result=result):
                m = Manager(swallow=result)
                try:
                    value = ("value", run_block(m, list(BOOM)))
                except ValueError:
                    value = ("raised",)
                self.assertEqual(value, ("value", None) if swallowed else ("raised",))

    def test_an_exit_whose_truth_fails(self):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError

        with self.assertRaises(ZeroDivisionError) as cm:
            run_block(Manager(swallow=Bad()), list(BOOM))
        self.assertIsInstance(cm.exception.__context__, ValueError)

    def test_a_raising_exit_keeps_the_carried_exception_as_context(self):
        m = Manager(exit_raises=KeyError("exit"))
        with self.assertRaises(KeyError) as cm:
            run_block(m, list(BOOM))
        self.assertIsInstance(cm.exception.__context__, ValueError)
        self.assertEqual(str(cm.exception.__context__), "boom")
        self.assertEqual(len(m.exits()), 1)

    def test_a_raising_exit_on_a_normal_end(self):
        m = Manager(exit_raises=KeyError("exit"))
        with self.assertRaises(KeyError) as cm:
            run_block(m, [(O.CONST, 1)])
        self.assertIsNone(cm.exception.__context__)
        self.assertEqual(len(m.exits()), 1)

    def test_raise_through_a_with_into_a_try(self):
        m = Manager()
        rows = [(O.PUSH_TRY, "h"), *with_block(list(BOOM)), (O.CLEAR_TRY, None),
                (O.LABEL, "h"), (O.CONST, "caught"), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, mgr=m), "caught")
        self.assertEqual(len(m.exits()), 1)


class ControlTest(unittest.TestCase):
    """Return, break and continue through a with-block run the exit once."""

    def test_return_from_the_body(self):
        m = Manager()
        self.assertEqual(run_block(m, [(O.CONST, "ret"), (O.RETURN, 1)],
                                   after=((O.CONST, "after"), (O.RETURN, 1))), "ret")
        self.assertEqual(m.exits(), [("exit", None, None, None)])

    def test_break_and_continue_from_the_body(self):
        GE = int(lib.Compare.GE) | 0x20
        for op in (O.BREAK, O.CONTINUE):
            with self.subTest(op=op.name):
                m = Manager()
                # for i from 0: i >= 3 breaks with i; else i += 1 and a with
                # body leaves by op.
                rows = [(O.FAST_STORE_CONST, (1, 0)), (O.PUSH_LOOP, None),
                        (O.CHECK_COMPARE_FAST, (GE, 1, 3, "body")), (O.FAST, 1), (O.BREAK, 1),
                        (O.LABEL, "body"), (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 1, 1)),
                        *with_block([(O.FAST, 1), (op, 1)]), (O.POP, 1), (O.CONST, "fell"),
                        (O.CONTINUE, 1), (O.POP_LOOP, None), (O.RETURN, 1)]
                self.assertEqual(run(rows, S, mgr=m), 1 if op is O.BREAK else 3)
                self.assertEqual(len(m.exits()), 1 if op is O.BREAK else 3)
                self.assertTrue(all(e == ("exit", None, None, None) for e in m.exits()))

    def test_a_raising_exit_during_a_return(self):
        m = Manager(exit_raises=KeyError("exit"))
        with self.assertRaises(KeyError):
            run_block(m, [(O.CONST, "ret"), (O.RETURN, 1)])
        self.assertEqual(len(m.exits()), 1)


def compiled_manager(exit_result=False, exit_raise=None):
    """A class whose __enter__ and __exit__ are compiled functions: enter
    returns the manager's "value" attribute; exit appends the exception it
    got to the manager's "seen" list, then raises exit_raise or returns
    exit_result."""
    enter = function([(O.FAST, 0), (O.ATTR, "value"), (O.RETURN, 1)], params=("self",))
    tail = [(O.CONST, exit_raise), (O.RAISE, 1)] if exit_raise else [(O.CONST, exit_result),
                                                                       (O.RETURN, 1)]
    exit = function([(O.FAST, 0), (O.ATTR, "seen"), (O.ATTR, "append"), (O.FAST, 2), (O.CALL, 1),
                     (O.POP, 1), *tail], params=("self", "t", "v", "tb"))

    class Compiled:
        __enter__ = enter
        __exit__ = exit

        def __init__(self):
            self.value = "compiled"
            self.seen = []

    return Compiled()


class CompiledMethodsTest(unittest.TestCase):
    """Enter and exit methods that are compiled functions run as frames."""

    def test_normal_end(self):
        m = compiled_manager()
        self.assertEqual(run_block(m, [(O.FAST, 0)]), "compiled")
        self.assertEqual(m.seen, [None])

    def test_raise_and_swallow(self):
        m = compiled_manager(exit_result=True)
        self.assertIsNone(run_block(m, list(BOOM)))
        self.assertEqual([type(e) for e in m.seen], [ValueError])
        m = compiled_manager(exit_result=False)
        with self.assertRaises(ValueError) as cm:
            run_block(m, list(BOOM))
        self.assertEqual(m.seen, [cm.exception])

    def test_raising_exit_frame_keeps_the_context(self):
        m = compiled_manager(exit_raise=KeyError("exit"))
        with self.assertRaises(KeyError) as cm:
            run_block(m, list(BOOM))
        self.assertIsInstance(cm.exception.__context__, ValueError)
        self.assertEqual(len(m.seen), 1)

    def test_return_break_and_continue_resume_after_an_exit_frame(self):
        m = compiled_manager()
        self.assertEqual(run_block(m, [(O.CONST, "ret"), (O.RETURN, 1)],
                                   after=((O.CONST, "after"), (O.RETURN, 1))), "ret")
        self.assertEqual(m.seen, [None])
        for op, expect in ((O.BREAK, "b"), (O.CONTINUE, "c")):
            with self.subTest(op=op.name):
                m = compiled_manager()
                rows = [(O.FAST_STORE_CONST, (1, 0)), (O.PUSH_LOOP, None),
                        (O.FAST, 1), (O.JUMP_TRUE, "done"), (O.FAST_STORE_CONST, (1, 1)),
                        *with_block([(O.CONST, expect), (op, 1)]), (O.POP, 1),
                        (O.LABEL, "done"), (O.CONST, "c-end"), (O.BREAK, 1),
                        (O.POP_LOOP, None), (O.RETURN, 1)]
                self.assertEqual(run(rows, S, mgr=m), expect if op is O.BREAK else "c-end")
                self.assertEqual(m.seen, [None])

    def test_a_raising_enter_frame_skips_the_exit(self):
        enter = function([(O.CONST, KeyError("enter")), (O.RAISE, 1)], params=("self",))

        class M(Manager):
            __enter__ = enter

        m = M()
        with self.assertRaises(KeyError):
            run_block(m, [(O.CONST, 1)])
        self.assertEqual(m.log, [])

    def test_an_exit_that_tail_calls(self):
        # The exit's frame is reused by its tail call; the callee's True
        # swallows the exception.
        yes = function([(O.CONST, True), (O.RETURN, 1)])
        exit = function([(O.CONST, yes), (O.TAIL_CALL, 0)], params=("self", "t", "v", "tb"))

        class M(Manager):
            __exit__ = exit

        m = M()
        self.assertIsNone(run_block(m, list(BOOM)))
        self.assertEqual(m.log, ["enter"])


class AsyncManager:
    def __init__(self, swallow=False):
        self.log = []
        self.swallow = swallow

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.log.append("aenter")
        return "async-entered"

    async def __aexit__(self, typ, exc, tb):
        self.log.append(("aexit", typ))
        await asyncio.sleep(0)
        return self.swallow

    # Present only to show that the asynchronous pair wins.
    def __enter__(self):
        raise AssertionError("sync enter used")

    def __exit__(self, *exc):
        raise AssertionError("sync exit used")


class AsyncTest(unittest.TestCase):
    def run_async(self, mgr, body, **kw):
        return asyncio.run(expression([*with_block(body, **kw), (O.RETURN, 1)], S, mgr=mgr)())

    def test_both_methods_are_awaited(self):
        m = AsyncManager()
        self.assertEqual(self.run_async(m, [(O.FAST, 0)]), "async-entered")
        self.assertEqual(m.log, ["aenter", ("aexit", None)])

    def test_raise_and_swallow(self):
        m = AsyncManager()
        with self.assertRaises(ValueError):
            self.run_async(m, list(BOOM))
        self.assertEqual(m.log, ["aenter", ("aexit", ValueError)])
        m = AsyncManager(swallow=True)
        self.assertIsNone(self.run_async(m, list(BOOM)))
        self.assertEqual(m.log, ["aenter", ("aexit", ValueError)])

    def test_an_exit_raising_after_an_await(self):
        class Raising(AsyncManager):
            async def __aexit__(self, typ, exc, tb):
                self.log.append(("aexit", typ))
                await asyncio.sleep(0)
                raise KeyError("aexit")

        for body, context in ((list(BOOM), ValueError), ([(O.CONST, 1)], type(None))):
            with self.subTest(context=context.__name__):
                m = Raising()
                with self.assertRaises(KeyError) as cm:
                    self.run_async(m, body)
                self.assertIsInstance(cm.exception.__context__, context)
                self.assertEqual(len(m.log), 2)

    def test_dynamic_with_block(self):
        m = AsyncManager()
        self.assertEqual(self.run_async(m, [(O.FAST, 0)], dyn=True), "async-entered")
        self.assertEqual(m.log, ["aenter", ("aexit", None)])

    def test_cancellation_in_the_body_reaches_aexit(self):
        m = AsyncManager()
        started = []
        mark = started.append
        body = [(O.CONST, mark), (O.CONST, 1), (O.CALL, 1), (O.POP, 1),
                (O.CONST, asyncio.sleep), (O.CONST, 10), (O.CALL, 1)]
        expr = expression([*with_block(body), (O.RETURN, 1)], S, mgr=m)

        async def main():
            task = asyncio.ensure_future(expr())
            while not started:
                await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return "cancelled"
            return "finished"

        self.assertEqual(asyncio.run(main()), "cancelled")
        self.assertEqual(m.log, ["aenter", ("aexit", asyncio.CancelledError)])

    def test_the_exit_suspends_on_pop_with(self):
        # Stepped by hand: the awaits of __aenter__ and __aexit__ each hand
        # the drive's value out, and the block ends after the exit.
        class Stepped:
            def __init__(self):
                self.log = []

            async def __aenter__(self):
                self.log.append("aenter")
                return await Yield("in")

            async def __aexit__(self, *exc):
                self.log.append("aexit")
                await Yield("out")

        class Yield:
            def __init__(self, value):
                self.value = value

            def __await__(self):
                return (yield self.value)

        m = Stepped()
        coro = expression([*with_block([(O.FAST, 0)]), (O.RETURN, 1)], S, mgr=m)()
        self.assertEqual(coro.send(None), "in")
        self.assertEqual(coro.send("bound"), "out")
        self.assertEqual(m.log, ["aenter", "aexit"])
        with self.assertRaises(StopIteration) as stop:
            coro.send(None)
        self.assertEqual(stop.exception.value, "bound")


class LeakTest(LeakCheck, unittest.TestCase):
    def test_no_leaks_on_any_way_out(self):
        plain, swallow, raising = Manager(), Manager(swallow=True), Manager(exit_raises=KeyError)
        compiled = compiled_manager(exit_result=True)
        for m in (plain, swallow, raising):
            m.log = type("NoLog", (), {"append": staticmethod(lambda e: None)})()
        compiled.seen = type("NoLog", (), {"append": staticmethod(lambda e: None)})()
        normal = expression([*with_block([(O.FAST, 0)]), (O.RETURN, 1)], S, mgr=plain)
        swallowed = expression([*with_block(list(BOOM)), (O.RETURN, 1)], S, mgr=swallow)
        failing = expression([*with_block(list(BOOM)), (O.RETURN, 1)], S, mgr=raising)
        frames = expression([*with_block(list(BOOM)), (O.RETURN, 1)], S, mgr=compiled)
        missing = expression([*with_block([(O.CONST, 1)]), (O.RETURN, 1)], S, mgr=object())
        unbound = expression([*with_block([(O.CONST, 1)], name="nowhere"), (O.RETURN, 1)], S,
                             mgr=plain)
        returned = expression([*with_block([(O.CONST, "r"), (O.RETURN, 1)]), (O.RETURN, 1)], S,
                              mgr=compiled)
        broken = expression([(O.PUSH_LOOP, None), *with_block([(O.CONST, "b"), (O.BREAK, 1)]),
                             (O.POP_LOOP, None), (O.RETURN, 1)], S, mgr=compiled)

        def drive(coro):
            try:
                coro.send(None)
            except StopIteration:
                pass
            except Exception:
                pass

        def once():
            drive(normal())
            drive(swallowed())
            drive(failing())
            drive(frames())
            drive(missing())
            drive(unbound())
            drive(returned())
            drive(broken())

        self.assertNoLeak(once, repeat=2000)

    def test_no_leaks_under_asyncio(self):
        m = AsyncManager(swallow=True)
        m.log = type("NoLog", (), {"append": staticmethod(lambda e: None)})()
        swallowed = expression([*with_block(list(BOOM)), (O.RETURN, 1)], S, mgr=m)
        sleep = [(O.CONST, asyncio.sleep), (O.CONST, 10), (O.CALL, 1)]
        sleeping = expression([*with_block(sleep), (O.RETURN, 1)], S, mgr=m)

        async def cancelled():
            task = asyncio.ensure_future(sleeping())
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass

        async def both():
            await swallowed()
            await cancelled()

        loop = asyncio.new_event_loop()
        try:
            self.assertNoLeak(lambda: loop.run_until_complete(both()), repeat=500, slack=100)
        finally:
            loop.close()


if __name__ == "__main__":
    unittest.main()
