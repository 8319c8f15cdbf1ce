"""Loop regions: PUSH_LOOP, CLEAR_LOOP and POP_LOOP with BREAK and CONTINUE.

A loop's result is the value of its BREAK, of its last CONTINUE while it is
enabled, or the value pushed after CLEAR_LOOP; break and continue reach the
innermost enabled loop of the running frame only, leaving the extents in
between first. Loops poll through CONTINUE, so a long compiled loop can be
interrupted and lets other threads run.
"""

import _thread
import sys
import threading
import time
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, expression, drive, namespace, run, run_both, spec
from tests.support import LeakCheck

GE = int(lib.Compare.GE) | 0x20  # field 2 is a constant
I = spec(local=("i", "j", "probe"))


def counting(n, *, at_end=((O.FAST, 0), (O.BREAK, 1)), body=(), cont=((O.FAST, 0), (O.CONTINUE, 1))):
    """i counts from 0 in a loop; when i >= n the `at_end` rows run (by
    default `break i`); otherwise i is incremented, `body` runs and `cont`
    continues. The loop's result is returned."""
    return [(O.FAST_STORE_CONST, (0, 0)),
            (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (GE, 0, n, "body")), *at_end,
            (O.LABEL, "body"),
            (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)), *body, *cont,
            (O.POP_LOOP, None), (O.RETURN, 1)]


class LoopResultTest(unittest.TestCase):
    def test_break_values(self):
        for n, rows, want in [
                (0, (), None),
                (1, ((O.FAST, 0),), 3),
                (2, ((O.CONST, "a"), (O.FAST, 0)), ("a", 3)),
                (3, ((O.CONST, 1), (O.CONST, 2), (O.CONST, 3)), (1, 2, 3))]:
            with self.subTest(count=n):
                rows = counting(3, at_end=(*rows, (O.BREAK, n)))
                self.assertEqual(run_both(rows, I), [("value", want)] * 2)

    def test_an_enabled_loop_yields_its_last_continue_value(self):
        # Leaving by a jump past the loop's end while it is enabled: POP_LOOP
        # yields what the last CONTINUE stored (None before any).
        jump_out = ((O.JUMP, "out"),)
        tail = [(O.LABEL, "out")]
        for cont, want in [(((O.CONTINUE, 0),), None),
                           (((O.FAST, 0), (O.CONTINUE, 1)), 4),
                           (((O.FAST, 0), (O.CONST, "x"), (O.CONTINUE, 2)), (4, "x"))]:
            with self.subTest(cont=cont):
                rows = counting(4, at_end=jump_out, cont=cont)
                rows[-2:-2] = tail
                self.assertEqual(run(rows, I), want)
        # A loop left at once, before any continue, yields None.
        self.assertIsNone(run([(O.PUSH_LOOP, None), (O.JUMP, "out"), (O.LABEL, "out"),
                               (O.POP_LOOP, None), (O.RETURN, 1)]))

    def test_a_cleared_loop_yields_the_value_pushed_after_the_clear(self):
        # The values left on the loop's segment are dropped by CLEAR_LOOP.
        rows = counting(2, at_end=((O.CONST, "junk"), (O.CLEAR_LOOP, None), (O.CONST, "after"),
                                   (O.JUMP, "out")))
        rows[-2:-2] = [(O.LABEL, "out")]
        self.assertEqual(run_both(rows, I), [("value", "after")] * 2)

    def test_continue_empties_the_loop_segment(self):
        # Every iteration leaves a value behind that CONTINUE discards; the
        # final break sees only what it pushed itself.
        rows = counting(5, body=((O.CONST, "left"), (O.CONST, "over")),
                        at_end=((O.CONST, "only"), (O.BREAK, 1)))
        self.assertEqual(run(rows, I), "only")

    def test_values_below_the_loop_survive_it(self):
        rows = [(O.CONST, "below"), *counting(3)[:-1], (O.RETURN, 2)]
        self.assertEqual(run(rows, I), ("below", 3))


class NestedLoopTest(unittest.TestCase):
    def test_break_and_continue_reach_the_innermost_loop(self):
        # for i < 3: (for j < 2: continue with j; at j = 2 break with (i, j)),
        # each inner result collected by the outer loop, which breaks with
        # the collection.
        inner = [(O.FAST_STORE_CONST, (1, 0)),
                 (O.PUSH_LOOP, None),
                 (O.CHECK_COMPARE_FAST, (GE, 1, 2, "go")),
                 (O.FAST, 0), (O.FAST, 1), (O.BREAK, 2),
                 (O.LABEL, "go"),
                 (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 1, 1)),
                 (O.FAST, 1), (O.CONTINUE, 1),
                 (O.POP_LOOP, None)]
        rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 2),
                (O.FAST_STORE_CONST, (0, 0)),
                (O.PUSH_LOOP, None),
                (O.CHECK_COMPARE_FAST, (GE, 0, 3, "body")), (O.FAST, 2), (O.BREAK, 1),
                (O.LABEL, "body"),
                *inner,
                # acc = [inner result] + acc
                (O.BUILD_LIST, 1),
                (O.FAST, 2), (O.OBJECT_OPERAND, (int(lib.Operand.ADD) << 8) | 2),
                (O.FAST_STORE, 2),
                (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)),
                (O.CONTINUE, 0),
                (O.POP_LOOP, None), (O.RETURN, 1)]
        result = run(rows, I)
        self.assertEqual([tuple(x) for x in result], [(2, 2), (1, 2), (0, 2)])

    def test_break_through_a_try_inside_the_loop(self):
        # The walk leaves the TRY (its handler is no longer armed) and ends
        # the loop; a raise after the loop is not caught by it.
        for op in (O.BREAK, O.CONTINUE):
            with self.subTest(op=op.name):
                body = ((O.PUSH_TRY, "h"), (O.FAST, 0), (O.CONST, "t"), (op, 2),
                        (O.LABEL, "h"), (O.CONST, "handler"), (O.POP_TRY, None), (O.POP, 1))
                rows = counting(3, body=body if op is O.CONTINUE else (),
                                at_end=body if op is O.BREAK else ((O.FAST, 0), (O.BREAK, 1)))
                rows[-1:] = [(O.CONST, ValueError), (O.RAISE, 1)]
                with self.assertRaises(ValueError):
                    run(rows, I)
                rows[-2:] = [(O.RETURN, 1)]
                self.assertEqual(run(rows, I), (3, "t") if op is O.BREAK else 3)


class LoopErrorTest(unittest.TestCase):
    def test_break_and_continue_outside_a_loop(self):
        for op, word in ((O.BREAK, "break"), (O.CONTINUE, "continue")):
            with self.subTest(op=op.name):
                with self.assertRaisesRegex(RuntimeError, "^%s outside loop$" % word):
                    run([(op, 0), (O.RETURN, 1)])
                # A cleared loop receives neither.
                with self.assertRaisesRegex(RuntimeError, "^%s outside loop$" % word):
                    run([(O.PUSH_LOOP, None), (O.CLEAR_LOOP, None), (op, 0),
                         (O.POP_LOOP, None), (O.RETURN, 1)])

    def test_a_loop_of_the_caller_is_not_reached_from_a_callee(self):
        f = lib.function(code([(O.CONST, "v"), (O.BREAK, 1)]), namespace(),
                         lib.FormalsSpec(()))
        rows = [(O.PUSH_LOOP, None), (O.CALL_VAR, ("f", 0)), (O.BREAK, 1), (O.POP_LOOP, None),
                (O.RETURN, 1)]
        S = spec(local=("f",))
        with self.assertRaisesRegex(RuntimeError, "^break outside loop$"):
            run(rows, S, f=f)

    def test_region_mismatches(self):
        for rows, message in [
                ([(O.CLEAR_LOOP, None)], "CLEAR_LOOP: top is not a LOOP region"),
                ([(O.PUSH_FINALLY, "h"), (O.CLEAR_FINALLY, None), (O.CLEAR_LOOP, None),
                  (O.LABEL, "h"), (O.POP_FINALLY, None)], "CLEAR_LOOP: top is not a LOOP region"),
                ([(O.PUSH_LOOP, None), (O.CLEAR_LOOP, None), (O.POP_LOOP, None)],
                 "POP_LOOP pop underrun")]:
            with self.subTest(message=message):
                with self.assertRaisesRegex(RuntimeError, "^%s$" % message):
                    run(rows + [(O.RETURN, 1)])

    def test_memo_and_lookup_agree(self):
        # With a cache slot the pop pc is remembered after the first run; a
        # code without slots looks it up every time. Run repeatedly.
        rows = counting(3)
        for cache in (True, False):
            expr = expression(rows, I, cache=cache)
            with self.subTest(cache=cache):
                self.assertEqual([drive(expr()) for _ in range(3)], [3, 3, 3])


class ChainDepthProbe:
    """Called from compiled code: records the number of chain nodes of the
    context running it and the host's frame depth."""

    def __init__(self):
        self.depths = []

    def __call__(self):
        ctx = lib.Domain.current_domain().get_contexts()[0]
        depth, f = 0, sys._getframe()
        while f:
            depth, f = depth + 1, f.f_back
        self.depths.append((len(ctx.snapshot()["dynnodes"]), depth))


class LongLoopTest(unittest.TestCase, LeakCheck):
    def test_a_million_iterations_at_constant_depth(self):
        probe = ChainDepthProbe()
        call = ((O.CALL_FAST, (2, 0)), (O.POP, 1))
        rows = counting(1_000_000, body=(
            (O.CHECK_COMPARE_FAST, (int(lib.Compare.EQ) | 0x20, 0, 1, "skip")), *call,
            (O.LABEL, "skip")), at_end=(*call, (O.FAST, 0), (O.BREAK, 1)))
        self.assertEqual(run(rows, I, ns=namespace(I, probe=probe)), 1_000_000)
        first, last = probe.depths
        self.assertEqual(first, last)

    def test_loops_leak_nothing(self):
        for name, rows in [("break", counting(50)),
                           ("continue values", counting(50, cont=((O.FAST, 0), (O.CONST, 1),
                                                                  (O.CONTINUE, 2)))),
                           ("outside", [(O.CONST, "v"), (O.BREAK, 1)])]:
            expr = expression(rows, I)

            def once():
                try:
                    drive(expr())
                except RuntimeError:
                    pass
            with self.subTest(name):
                self.assertNoLeak(once, repeat=2000)

    def test_a_long_loop_is_interrupted_and_lets_threads_run(self):
        # Once the loop runs, a worker thread makes twenty steps and then
        # interrupts the main thread: it can only get there if the loop
        # lets other threads run, and the loop only stops early if it
        # notices the interrupt.
        progress = []
        entered = threading.Event()
        stop = threading.Event()

        def worker():
            entered.wait()
            while not stop.is_set():
                progress.append(None)
                if len(progress) == 20:
                    _thread.interrupt_main()
                time.sleep(0.001)

        thread = threading.Thread(target=worker)
        expr = expression(counting(10 ** 8), I)
        thread.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                entered.set()
                drive(expr())
            seen = len(progress)
        finally:
            entered.set()
            stop.set()
            thread.join()
        self.assertGreaterEqual(seen, 20)

if __name__ == "__main__":
    unittest.main()
