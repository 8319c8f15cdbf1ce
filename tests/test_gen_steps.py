"""Steps of a compiled generator inside a compiled consumer's drive.

A for-each over a compiled generator runs the generator's span on the
loop's chain: each step runs the body to its next yield and hands the item to
the loop's store step, all in the one drive; a plain span stays spliced
between steps, one with state to set aside is frozen back. These
tests check that a resumed step holds on to nothing (the allocated block
count stays flat from item to item, measured from inside the loop), whatever
the body is suspended in and whichever step form takes the item, and that the
loop's result and a failing store come out as they do on the general path.
"""

import signal
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import BlockProbe, Enough, alarm_handler_installed, assert_alarm_ends


def generator(body, **bindings):
    """An AsyncGenerator whose code runs `body`, binding the given names."""
    nspec = spec(local=tuple(bindings) or ("unused",))
    return lib.Expression(code(body, nspec, name="g"), namespace(nspec, **bindings))()


def loop(inner):
    """Rows of a loop extent repeating `inner` (which yields) without end;
    the loop's value stays on the stack."""
    return [(O.PUSH_LOOP, None), *inner, (O.CONTINUE, 0), (O.POP_LOOP, None)]


def forever(inner):
    """Rows of a body that repeats `inner` in a loop."""
    return [*loop(inner), (O.RETURN, 1)]


YIELD_7 = [(O.YIELD_CONST, 7), (O.POP, 1)]

# What the body is suspended in at each yield.
BODIES = {
    "plain": forever(YIELD_7),
    "try region": forever([(O.PUSH_TRY, "h"), *YIELD_7, (O.CONST, None), (O.CLEAR_TRY, None),
                           (O.JUMP, "t"), (O.LABEL, "h"), (O.RAISE, 0), (O.LABEL, "t"),
                           (O.POP_TRY, None), (O.POP, 1)]),
    # The handled exception is parked and re-installed at every step.
    "except handler": [(O.PUSH_TRY, "h"), (O.CONST, KeyError("k")), (O.RAISE, 1),
                       (O.CLEAR_TRY, None), (O.LABEL, "h"), *loop(YIELD_7), (O.POP_TRY, None),
                       (O.RETURN, 1)],
    "parameter binding": [(O.CONST, "v"), (O.PUSH_PARAM, ("p",)), *loop(YIELD_7),
                          (O.POP_PARAM, None), (O.RETURN, 1)],
}

CONSUMER_LOCALS = ("g", "probe", "x")


def step_rows(form):
    """The iteration step of the consumer loop in one of its forms."""
    if form == "store fast":
        return [(O.ITER_NEXT_STORE_FAST, (2, "end", 0, 0))]
    if form == "store var":
        return [(O.ITER_NEXT_STORE_VAR, ("x", "end", 0, 0))]
    return [(O.ITER_NEXT, "end"), (O.POP, 1)]


def consume(g, probe, form="store fast"):
    """(for x g (probe)) in compiled code; the probe ends it."""
    nspec = spec(local=CONSUMER_LOCALS)
    rows = [(O.FAST, 0), (O.PUSH_FOREACH, None), *step_rows(form),
            (O.CALL_FAST, (1, 0, 0, 0)), (O.POP, 1), (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
    expr = lib.Expression(code(rows, nspec), namespace(nspec, g=g, probe=probe))
    return drive(expr())


class ResumeAllocationTest(unittest.TestCase):
    def test_resuming_a_spliced_span_holds_nothing(self):
        for body_name, body in BODIES.items():
            for form in ("store fast", "store var", "push"):
                with self.subTest(body=body_name, step=form):
                    probe = BlockProbe()
                    with self.assertRaises(Enough):
                        consume(generator(body), probe, form)
                    # The probe's own counter and first mark are the only
                    # blocks that may appear between the two marks.
                    self.assertLessEqual(probe.growth, 2)


class LoopResultTest(unittest.TestCase):
    def test_loop_result_after_continues_with_and_without_a_value(self):
        # (for x <source> (if (odd x) (continue x) (continue))): the loop's
        # value at its end is what the last continue stored.
        rows = [(O.FAST, 0), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (1, "end", 0, 0)),
                (O.FAST_OPERAND_CONST, (lib.Operand.BIT_AND, 1, 1, 0)), (O.JUMP_FALSE, "even"),
                (O.FAST, 1), (O.CONTINUE, 1), (O.LABEL, "even"), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        nspec = spec(local=("xs", "x"))
        cases = [([1, 2, 3], 3), ([2, 4], None), ([1, 2, 4], None), ([1, 2, 4, 5], 5), ([], None)]
        for items, expected in cases:
            for label, source in (("list", lambda: list(items)),
                                  ("compiled generator",
                                   lambda: generator([r for v in items for r in
                                                      ((O.YIELD_CONST, v), (O.POP, 1))]
                                                     + [(O.RETURN_CONST, None)]))):
                with self.subTest(items=items, source=label):
                    expr = lib.Expression(code(rows, nspec), namespace(nspec, xs=source()))
                    self.assertEqual(drive(expr()), expected)

    def test_failing_store_reaches_a_try_around_the_loop(self):
        # The loop variable's slot is bound to a ConstantRef, which refuses
        # the store of the first item: the error is raised in the consumer
        # right after the generator froze, and a try around the loop takes it.
        nspec = spec(local=("g", "x"))
        rows = [(O.CONST, lib.ConstantRef("c", 0)), (O.FAST_BIND, 1),
                (O.PUSH_TRY, "h"), (O.FAST, 0), (O.PUSH_FOREACH, None),
                (O.ITER_NEXT_STORE_FAST, (1, "end", 0, 0)), (O.CONTINUE, 0), (O.LABEL, "end"),
                (O.POP_FOREACH, None), (O.CLEAR_TRY, None), (O.JUMP, "out"), (O.LABEL, "h"),
                (O.CONST, ValueError), (O.CHECK_EXCEPTION, "other"), (O.CONST, "caught"),
                (O.JUMP, "out"), (O.LABEL, "other"), (O.RAISE, 0),
                (O.LABEL, "out"), (O.POP_TRY, None), (O.RETURN, 1)]
        expr = lib.Expression(code(rows, nspec), namespace(nspec, g=generator(forever(YIELD_7))))
        self.assertEqual(drive(expr()), "caught")

class DriveBoundaryTest(unittest.TestCase):
    """A drive runs with its context's handled exception and gives the
    caller's back at its end, whether either side handles one or not."""

    def run_steps(self, body, caller_handles):
        seen = []
        nspec = spec(local=("note",))
        coro = lib.Expression(code(body, nspec), namespace(nspec, note=lambda: seen.append(
            sys.exception())))()
        after = []

        def step():
            try:
                return coro.send(None)
            except StopIteration as stop:
                return stop.value
            finally:
                after.append(sys.exception())

        if caller_handles is None:
            step()
            step()
        else:
            try:
                raise caller_handles
            except type(caller_handles):
                step()
                step()
        return seen, after

    def test_handled_exceptions_on_both_sides(self):
        inner = KeyError("body")
        note = [(O.CALL_FAST, (0, 0, 0, 0)), (O.POP, 1)]
        # The body notes its handled exception, suspends, and notes it again.
        plain = [*note, (O.AWAIT, 0), (O.POP, 1), *note, (O.RETURN_CONST, None)]
        in_handler = [(O.PUSH_TRY, "h"), (O.CONST, inner), (O.RAISE, 1), (O.CLEAR_TRY, None),
                      (O.LABEL, "h"), *plain[:-1], (O.CONST, None), (O.POP_TRY, None),
                      (O.RETURN, 1)]
        outer = ValueError("caller")
        cases = [
            ("nothing handled", plain, None, [None, None], [None, None]),
            ("caller handles", plain, outer, [None, None], [outer, outer]),
            ("body handles", in_handler, None, [inner, inner], [None, None]),
            ("both handle", in_handler, outer, [inner, inner], [outer, outer]),
        ]
        for label, body, caller_handles, body_sees, caller_sees in cases:
            with self.subTest(label):
                seen, after = self.run_steps(body, caller_handles)
                self.assertEqual(seen, body_sees)
                self.assertEqual(after, caller_sees)


class SignalTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_a_signal_reaches_a_loop_over_a_long_generator(self):
        # The generator counts to 10**9; the loop polls after each stored
        # item, so the handler's exception ends it long before that.
        count = [(O.FAST_STORE_CONST, (1, 0, 0, 0)), (O.PUSH_LOOP, None),
                 (O.CHECK_COMPARE_FAST, (lib.Compare.LT, 1, 0, "done")), (O.YIELD_FAST, 1),
                 (O.POP, 1), (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 1, 1, 0)), (O.CONTINUE, 0),
                 (O.LABEL, "done"), (O.POP_LOOP, None), (O.RETURN, 1)]

        alarm_handler_installed(self)
        nspec = spec(local=CONSUMER_LOCALS)
        for form in ("store fast", "push"):
            with self.subTest(form):
                rows = [(O.FAST, 0), (O.PUSH_FOREACH, None), *step_rows(form), (O.CONTINUE, 0),
                        (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
                g = generator(count, n=10 ** 9, i=0)
                expr = lib.Expression(code(rows, nspec), namespace(nspec, g=g))
                assert_alarm_ends(self, lambda: drive(expr()))


if __name__ == "__main__":
    unittest.main()
