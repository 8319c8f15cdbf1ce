"""Continuations on their short paths: a shift body ending right on its
prompt, records, goals and host objects reused from their free lists, and
continuations invoked again after a shift body has ended that way.
"""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, run, spec
from tests.support import LeakCheck
from tests.test_continuations import K, K_STORE, Log, call_k, fin, reset, ret, shift

S = spec(local=("k", "n"))
N_STORE, N = (O.FAST_STORE, 1), (O.FAST, 1)


class ShiftEndTest(unittest.TestCase):
    def test_shift_body_values_around_the_reset(self):
        # The reset body adds 10 to what the shift delivers; what lies below
        # the prompt (a finally, a try, an outer reset) stays in place
        # and the value of the shift body lands after the POP_PROMPT.
        log = Log()
        handler = [(O.CONST, log.host("fin")), (O.CALL, 0), (O.POP, 1)]
        body = [(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD]
        try_around = [(O.PUSH_TRY, "h"), *reset(body), (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None)]
        cases = [
            ("plain", reset(body), 23, []),
            ("under a finally", fin(reset(body), handler), 23, ["fin"]),
            ("under a try", try_around, 23, []),
            ("under an outer reset", reset([(O.CONST, 100), *reset(body), ADD], pid=2), 123, []),
        ]
        for name, rows, want, want_log in cases:
            with self.subTest(name):
                log.clear()
                self.assertEqual(run(ret([(O.CONST, 5), (O.POP, 1), *rows]), S), want)
                self.assertEqual(log, want_log)

    def test_continuation_reinvoked_after_its_reset_ended(self):
        # k runs once in place inside the shift body, the reset ends on the
        # short path, and k is then invoked twice more from the same frame:
        # each later call runs a fresh copy of the captured segment.
        rows = ret([*reset([(O.CONST, 10), *shift([K_STORE, *call_k(1)]), ADD]), N_STORE,
                    *call_k(2), *call_k(3), ADD, N, ADD])
        self.assertEqual(run(rows, S), 11 + 12 + 13)

    def test_reset_in_a_loop_of_many_passes(self):
        # The shape of a capture loop: every pass captures, invokes in place
        # and ends the shift body; the sum checks every pass delivered.
        rows = [(O.FAST_STORE_CONST, (1, 0, 0, 0)), (O.CONST, 0), (O.FAST_STORE, 0)]
        body = reset([(O.CONST, 1), *shift([(O.POP, 1), (O.CONST, 2)]), ADD])
        loop = [(O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (lib.Compare.LT, 1, 2, "end")), *body, K, ADD, K_STORE,
                (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 1, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "end"),
                (O.POP_LOOP, None), (O.POP, 1), K, (O.RETURN, 1)]
        nspec = spec(local=("k", "n", "limit"))
        self.assertEqual(run(rows + loop, nspec, limit=300), 600)


class RecycledObjectsTest(unittest.TestCase):
    def test_host_objects_keep_their_type_when_reused(self):
        # Captures of both kinds alternate while some objects are kept and
        # others released: a reused object always has the type of its capture.
        box = []
        keep = [(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)]
        delimited = expression(ret(reset([(O.CONST, 1), *shift([K_STORE, *keep, (O.CONST, 2)])])), S)
        undelimited = expression(ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, *keep, (O.CONST, 3),
                                      (O.POP_CC, None)]), S)
        kept = []
        for i in range(200):
            drive(delimited())
            drive(undelimited())
            dk, k = box
            box.clear()
            self.assertIs(type(dk), lib.DelimitedContinuation)
            self.assertIs(type(k), lib.Continuation)
            if i % 3 == 0:
                kept.append((dk, k))
        for dk, k in kept:
            self.assertIs(type(dk), lib.DelimitedContinuation)
            self.assertIs(type(k), lib.Continuation)
            with self.assertRaisesRegex(TypeError, "^DelimitedContinuation cannot be called from Python$"):
                dk(1)
        del kept, dk, k
        gc.collect()


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_refcounts_of_delivered_values_stay_flat(self):
        # The value passes through k (in place and on a copy) and out through
        # the shift body's end; none of those steps keeps a reference.
        value = object()
        rows = ret(reset([*shift([K_STORE, *call_k(value), (O.POP, 1), *call_k(value)])]))
        expr = expression(rows, S)
        drive(expr())
        before = sys.getrefcount(value)
        for _ in range(500):
            self.assertIs(drive(expr()), value)
        self.assertEqual(sys.getrefcount(value), before)

    def test_capture_and_invoke_loops_stay_flat(self):
        log = Log()
        handler = [(O.CONST, log.host("fin")), (O.CALL, 0), (O.POP, 1)]
        body = [(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD]
        cases = {
            "short end": ret(reset([(O.CONST, 10), *shift([K_STORE, *call_k(1)]), ADD])),
            "under a finally": ret(fin(reset(body), handler)),
            "finally in the segment": ret(reset(fin(body, handler))),
            "reinvoked after the reset": ret([*reset([(O.CONST, 10), *shift([K_STORE, *call_k(1)]), ADD]),
                                              N_STORE, *call_k(2), N, ADD]),
        }
        for name, rows in cases.items():
            with self.subTest(name):
                expr = expression(rows, S)
                self.assertNoLeak(lambda: (drive(expr()), log.clear()), repeat=2000)


if __name__ == "__main__":
    unittest.main()
