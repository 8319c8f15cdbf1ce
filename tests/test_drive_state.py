"""What every drive of the evaluator sets up and gives back: the handled
exception of the caller and of the context, the recursion guard, and the
thread's own state when drives of several threads interleave.
"""

import itertools
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, spec
from tests.support import allocated_growth, run_threads

S = spec(local=("probe",))


def handled():
    """Called from compiled code: the exception handled there."""
    return sys.exception()


class Once:
    """A host awaitable that suspends its awaiter once."""

    def __await__(self):
        yield "step"
        return None


def suspended_in_handler():
    """A coroutine whose body raises, and in the handler records what it
    handles, suspends, and records it again; the value is both records."""
    handler = [(O.CALL_FAST, (0, 0)), (O.CONST, Once()), (O.AWAIT, 1), (O.POP, 1),
               (O.CALL_FAST, (0, 0)), (O.BUILD_LIST, 2)]
    rows = [(O.PUSH_TRY, "h"), (O.CONST, KeyError("body")), (O.RAISE, 1), (O.LABEL, "h"),
            *handler, (O.POP_TRY, None), (O.RETURN, 1)]
    return lib.Expression(code(rows, S), namespace(S, probe=handled))()


def step(coro):
    """One step: what it handed out or returned, and what the caller then
    sees handled."""
    try:
        out = coro.send(None)
    except StopIteration as stop:
        out = ("returned", stop.value)
    return out, sys.exception()


def send_plain(coro, outer):
    """Steps with nothing handled by the caller."""
    return step(coro)


def send_in_handler(coro, outer):
    """Steps while the caller handles `outer` in its own frame."""
    try:
        raise outer
    except ValueError:
        return step(coro)


def send_below_generator(coro, outer):
    """Steps from a generator that handles nothing itself, run while the
    caller handles `outer`: the handled exception is below the top entry."""
    def gen():
        yield step(coro)
    try:
        raise outer
    except ValueError:
        return next(gen())


SENDERS = {"plain": (send_plain, False), "in handler": (send_in_handler, True),
           "below a generator": (send_below_generator, True)}


class HandledExceptionSwapTest(unittest.TestCase):
    def test_caller_and_context_keep_their_own(self):
        # Every way of calling the first step against every way of calling
        # the second: the body sees its own exception both times, and each
        # caller sees its own after each step.
        for (first, (send1, has1)), (second, (send2, has2)) in itertools.product(
                SENDERS.items(), repeat=2):
            with self.subTest(first=first, second=second):
                coro = suspended_in_handler()
                outer1, outer2 = ValueError("first"), ValueError("second")
                out, seen = send1(coro, outer1)
                self.assertEqual(out, "step")
                self.assertIs(seen, outer1 if has1 else None)
                (kind, (inside, again)), seen = send2(coro, outer2)
                self.assertEqual(kind, "returned")
                self.assertIsInstance(inside, KeyError)
                self.assertIs(again, inside)
                self.assertIs(seen, outer2 if has2 else None)
                self.assertIsNone(sys.exception())

    def test_the_second_step_returns_the_caller_its_own(self):
        for name, (send, has) in SENDERS.items():
            with self.subTest(name):
                coro = suspended_in_handler()
                coro.send(None)
                outer = ValueError("outer")
                seen = []

                def after(c=coro):
                    try:
                        c.send(None)
                    except StopIteration:
                        pass
                    seen.append(sys.exception())
                if has:
                    try:
                        raise outer
                    except ValueError:
                        after()
                else:
                    after()
                self.assertEqual(seen, [outer if has else None])

    def test_suspending_in_a_handler_leaks_nothing(self):
        def step_both():
            coro = suspended_in_handler()
            send_plain(coro, None)
            send_in_handler(coro, ValueError("x"))
        self.assertLess(allocated_growth(step_both, repeat=2000), 50)


def reentering(depth_box):
    """A program whose body calls host code that runs the program again."""
    nspec = spec(local=("again",))
    c = code([(O.CALL_FAST, (0, 0)), (O.RETURN, 1)], nspec)

    def again():
        depth_box[0] += 1
        coro = lib.Expression(c, namespace(nspec, again=again))()
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value
    return again


class RecursionGuardTest(unittest.TestCase):
    def test_nested_drives_end_in_recursion_error_and_unwind(self):
        box = [0]
        with self.assertRaises(RecursionError):
            reentering(box)()
        self.assertGreater(box[0], 10)
        # The guard gave every level back: a fresh nest gets as deep again.
        first = box[0]
        box[0] = 0
        with self.assertRaises(RecursionError):
            reentering(box)()
        self.assertEqual(box[0], first)

    def test_many_drives_leave_the_count_unchanged(self):
        c = code([(O.CONST, 1), (O.RETURN, 1)])
        ns = namespace()
        for _ in range(30000):
            try:
                lib.Expression(c, ns)().send(None)
            except StopIteration:
                pass

        def deep(n):
            return 0 if n == 0 else 1 + deep(n - 1)
        self.assertEqual(deep(500), 500)


class ThreadStateTest(unittest.TestCase):
    # A host call inside a drive finds the parameter through the context the
    # drive made current on its own thread; the threads have no Domain
    # entered while they drive, so the context is the only way to the value.
    def run_threads(self, nthreads, rounds):
        nspec = spec(local=("probe",))
        c = code([(O.CALL_FAST, (0, 0)), (O.RETURN, 1)], nspec)
        results = {}

        def body(i):
            d = lib.Domain()
            expr = lib.Expression(c, namespace(nspec, probe=lambda: lib.parameter("who", None)))
            with d:
                lib.ParamRef("who").store(i)
                # Each coroutine's context takes the Domain current when it is made.
                coros = [expr() for _ in range(rounds)]
            got = []
            for coro in coros:
                try:
                    coro.send(None)
                except StopIteration as stop:
                    got.append(stop.value)
            results[i] = got

        run_threads(body, [(i,) for i in range(nthreads)], 1e-5)
        return results

    def test_interleaved_drives_of_several_threads(self):
        results = self.run_threads(4, 500)
        self.assertEqual(results, {i: [i] * 500 for i in range(4)})

    def test_short_lived_threads_one_after_another(self):
        # Thread states of finished threads are freed and their memory is
        # reused by the next ones.
        for round_ in range(30):
            results = self.run_threads(1, 5)
            self.assertEqual(results, {0: [0] * 5}, round_)
        c = code([(O.CONST, "main"), (O.RETURN, 1)])
        with self.assertRaises(StopIteration) as stop:
            lib.Expression(c, namespace())().send(None)
        self.assertEqual(stop.exception.value, "main")

    def test_thread_blocks_are_freed(self):
        growth = allocated_growth(lambda: self.run_threads(2, 3), repeat=50, warmup=5)
        self.assertLess(growth, 100)


if __name__ == "__main__":
    unittest.main()
