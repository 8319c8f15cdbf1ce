"""Continuations on their direct paths and just outside them: copies of a
delimited continuation that land without a transfer goal or through one,
in-place invocations whose prompt carries the shift directly or with
extents and frames in between, and the memory those loops hold.
"""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, function, run, spec
from tests.support import LeakCheck
from tests.test_continuations import K, K_STORE, Log, call_k, fin, reset, ret, shift, snapshot_kinds, wind

S = spec(local=("k", "n"))
N_STORE, N = (O.FAST_STORE, 1), (O.FAST, 1)


def keep_k_and_leave(body_before=(), pid=1):
    """A reset whose shift stores k and leaves the reset with 0; the reset
    body adds 10 to the shift's value."""
    return reset([*body_before, (O.CONST, 10), *shift([K_STORE, (O.CONST, 0)], pid), ADD], pid)


class CopyLandingTest(unittest.TestCase):
    def test_copies_called_after_their_reset(self):
        # k is called twice after its reset ended: each call runs a fresh
        # copy. A copy holding a wind or a parameter extent enters it again
        # through a transfer goal; a plain copy lands at once.
        log = Log()
        read = (O.PARAM_CONST, ("p", "unbound"))
        param = reset([(O.CONST, "p"), (O.PUSH_PARAM, ("p",)), (O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), ADD,
                       read, (O.BUILD_LIST, 2), (O.POP_PARAM, None)])
        cases = [
            ("plain", keep_k_and_leave(), [], 23),
            ("loop in the reset", reset([(O.PUSH_LOOP, None), (O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), ADD,
                                         (O.BREAK, 1), (O.POP_LOOP, None)]), [], 23),
            ("wind in the reset", reset(wind(log, "w", [(O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), ADD])),
             ["before w", "after w"] * 3, 23),
            ("parameter in the reset", param, [], [11, "p", 12, "p"]),
        ]
        for name, rows, want_log, want in cases:
            with self.subTest(name):
                log.clear()
                self.assertEqual(run(ret([*rows, (O.POP, 1), *call_k(1), *call_k(2), ADD]), S), want)
                self.assertEqual(log, want_log)
        # Outside the copy the parameter is unbound again.
        self.assertEqual(run(ret([*param, (O.POP, 1), *call_k(1), (O.POP, 1), read]), S), "unbound")

    def test_copy_called_while_a_transfer_is_pending(self):
        # A finally body that runs while a shift body's value leaves its
        # reset calls an older k: that copy runs while the outer transfer
        # waits for the finally body, and the outer transfer then ends the
        # reset with the shift body's value.
        log = Log()
        handler = [*call_k(5), N_STORE, (O.CONST, log.host("handler")), (O.CALL, 0), (O.POP, 1)]
        second = reset([(O.CONST, 100), *fin(shift([(O.POP, 1), (O.CONST, 7)], pid=2), handler), ADD], pid=2)
        rows = ret([*keep_k_and_leave(), (O.POP, 1), *second, N, (O.BUILD_LIST, 2)])
        self.assertEqual(run(rows, S), [7, 15])
        self.assertEqual(log, ["handler"])

    def test_copy_of_a_shift_in_a_called_function(self):
        # The copy holds the function's frame above the reset's frame; each
        # call renumbers and runs its own copy of both.
        box = []
        sh = function([(O.CONST, 1), *shift([(O.FAST_STORE, 0), (O.CONST, box.append), (O.FAST, 0), (O.CALL, 1),
                                             (O.POP, 1), (O.CONST, 0)]), ADD, (O.RETURN, 1)],
                      local=("k",), name="sh")
        rows = ret([*reset([(O.CONST, 10), (O.CONST, sh), (O.CALL, 0), ADD]), (O.POP, 1),
                    (O.CONST, lambda: box[0]), (O.CALL, 0), K_STORE, *call_k(5), *call_k(6), ADD])
        self.assertEqual(run(rows, S), (10 + 1 + 5) + (10 + 1 + 6))
        self.assertEqual(len(box), 1)


class InPlaceTest(unittest.TestCase):
    def test_in_place_calls_with_and_without_nodes_between_shift_and_prompt(self):
        # The first call of k runs in place, the second on a copy; the
        # reset body's own stack (the 10 below the shift) is what both see,
        # whatever lies between the shift and its prompt, and the shift
        # body's 1000 survives both calls.
        body = [*shift([K_STORE, (O.CONST, 1000), *call_k(1), ADD, *call_k(2), ADD]), ADD]
        try_ = [(O.PUSH_TRY, "h"), (O.CONST, 10), *body, (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None)]
        loop = [(O.PUSH_LOOP, None), (O.CONST, 10), *body, (O.BREAK, 1), (O.POP_LOOP, None)]
        cases = [
            ("on the prompt", reset([(O.CONST, 10), *body])),
            ("stack below the shift", reset([(O.CONST, "x"), (O.POP, 1), (O.CONST, 10), *body])),
            ("try between", reset(try_)),
            ("loop between", reset(loop)),
            ("finally between", reset(fin([(O.CONST, 10), *body], []))),
        ]
        for name, rows in cases:
            with self.subTest(name):
                self.assertEqual(run(ret(rows), S), 1000 + 11 + 12)

    def test_stacks_during_and_after_an_in_place_call(self):
        # Inside the resumed reset body the invocation prompt holds a copy of
        # the prompt's stack and receives the value; once the body's value
        # is back in the shift body, the shift node is on the prompt again
        # with its own stack, and the prompt's stack was never touched.
        stacks = []

        def probe_stacks():
            ctx = lib.Domain.current_domain().get_contexts()[0]
            stacks.append([(node["kind"], node["stack"]) for node in ctx.snapshot()["dynnodes"]][:3])

        probe = [(O.CONST, probe_stacks), (O.CALL, 0), (O.POP, 1)]
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, 100), *call_k(1), *probe, ADD]), *probe, ADD]))
        self.assertEqual(run(rows, S), 111)
        in_body, after = stacks
        # The probe itself is on the stack that calls it.
        self.assertEqual(in_body, [("PROMPT", [10, 1, probe_stacks]), ("DELIM", None), ("PROMPT", [10])])
        self.assertEqual(after[:2], [("SHIFT", [100, 11, probe_stacks]), ("PROMPT", [10])])

    def test_called_from_a_frame_of_the_shift_body(self):
        # The shift body calls k from a function: the set-aside slice holds
        # that frame, and the restitch gives it back with the result.
        h = function([(O.FAST, 0), (O.CONST, 5), (O.CALL, 1), (O.CONST, 100), ADD, (O.RETURN, 1)], params=("k",),
                     name="h")
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, h), K, (O.CALL, 1), *call_k(6), ADD]), ADD]))
        self.assertEqual(run(rows, S), (15 + 100) + 16)


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_loops_on_direct_and_goal_paths_stay_flat(self):
        log = Log()
        cases = {
            "copy lands at once": ret([*keep_k_and_leave(), (O.POP, 1), *call_k(1), *call_k(2), ADD]),
            "copy through a goal": ret([*reset(wind(log, "w", [(O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]),
                                                              ADD])), (O.POP, 1), *call_k(1)]),
            "in place on the prompt": ret(reset([(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]),
                                                 ADD])),
            "in place over a loop": ret(reset([(O.PUSH_LOOP, None), (O.CONST, 10),
                                               *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD, (O.BREAK, 1),
                                               (O.POP_LOOP, None)])),
        }
        for name, rows in cases.items():
            with self.subTest(name):
                expr = expression(rows, S)
                self.assertNoLeak(lambda: (drive(expr()), log.clear()), repeat=2000)

    def test_values_below_the_prompt_keep_their_counts(self):
        value = object()
        rows = ret([(O.CONST, value), *keep_k_and_leave(), (O.POP, 1), *call_k(1), (O.POP, 1), *call_k(2),
                    (O.BUILD_LIST, 2)])
        expr = expression(rows, S)
        drive(expr())
        before = sys.getrefcount(value)
        for _ in range(300):
            self.assertEqual(drive(expr())[0], value)
        self.assertEqual(sys.getrefcount(value), before)


if __name__ == "__main__":
    unittest.main()
