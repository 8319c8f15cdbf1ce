"""Last invocations of continuations: a call that takes the continuation off
the value stack while nothing else holds it resumes it for the last time, and
the captured nodes are moved into place instead of copied. Every shape here
runs twice, with the continuation taken out of its slot for the call and with
it left there, and both runs must agree; a second reference anywhere keeps
the copying path.
"""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, function, run, spec
from tests.support import LeakCheck
from tests.test_continuations import Log, fin, reset, shift, wind

# Slots of the producer programs.
P = spec(local=("k", "n", "acc", "v"))
K_STORE, K, K_TAKE = (O.FAST_STORE, 0), (O.FAST, 0), (O.FAST_TAKE, 0)
N_STORE, N = (O.FAST_STORE, 1), (O.FAST, 1)


def load_k(take):
    return K_TAKE if take else K


def producer(region, take, values=(1, 2, 3)):
    """A reset whose body, wrapped by `region`, shifts each of `values` out
    and ends with 0; the consumer adds what comes out and calls k for the
    next one until 0 comes."""
    body = []
    for value in values:
        body += [*shift([K_STORE, (O.CONST, value)]), (O.POP, 1)]
    body.append((O.CONST, 0))
    return [(O.FAST_STORE_CONST, (2, 0, 0, 0)), *reset(region(body)), (O.FAST_STORE, 3),
            (O.PUSH_LOOP, None), (O.FAST, 3), (O.JUMP_FALSE, "end"), (O.FAST, 3),
            (O.FAST_INPLACE, (lib.Operand.ADD, 2, 0, 0)), load_k(take), (O.CONST, None), (O.CALL, 1),
            (O.FAST_STORE, 3), (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
            (O.FAST, 2), (O.RETURN, 1)]


class Seen:
    """The bindings dictionaries of parameter extents: those a continuation
    record holds (rows `grab_k`, k in slot 0) and the one of the innermost
    live parameter node when rows `probe` run. `moved()` answers whether
    the live node runs on the record's own dictionary."""

    def __init__(self):
        self.held = []
        self.live = []
        self.grab_k = [(O.CONST, self.grab), K, (O.CALL, 1), (O.POP, 1)]
        self.probe = [(O.CONST, self.look), (O.CALL, 0), (O.POP, 1)]

    def clear(self):
        self.held.clear()
        self.live.clear()

    def grab(self, k):
        self.held.extend(o for o in gc.get_referents(k) if type(o) is dict)

    def look(self):
        ctx = lib.Domain.current_domain().get_contexts()[0]
        params = [node for node in ctx.snapshot()["dynnodes"] if node["kind"] == "PARAM"]
        self.live.append(params[0]["data"]["bindings"])

    def moved(self):
        assert len(self.held) == 1 and len(self.live) == 1, (self.held, self.live)
        return self.live[0] is self.held[0]


class MoveTest(unittest.TestCase):
    def test_regions_around_the_shift_agree_both_ways(self):
        # The producer's copies land directly (nothing to enter again) or
        # through a transfer goal (a wind, a with-block or a parameter
        # extent is entered again on each resume); a finally between the
        # shift and the prompt runs on every way out.
        from tests.test_eval_with import Manager
        read = (O.PARAM_CONST, ("p", "unbound"))
        cases = {
            "plain": lambda log: lambda body: body,
            "loop": lambda log: lambda body: [(O.PUSH_LOOP, None), *body, (O.BREAK, 1), (O.POP_LOOP, None)],
            "finally": lambda log: lambda body: fin(body, [(O.CONST, log.host("fin")), (O.CALL, 0), (O.POP, 1)]),
            "host wind": lambda log: lambda body: wind(log, "w", body),
            "compiled wind": lambda log: lambda body: wind(log, "w", body, "compiled"),
            "with": lambda log: lambda body: [(O.CONST, log.manager), (O.PUSH_WITH, None), *body,
                                              (O.POP_WITH, None)],
            "dyn with": lambda log: lambda body: [(O.CONST, log.manager), (O.PUSH_DYN_WITH, None), *body,
                                                  (O.POP_DYN_WITH, None)],
            "parameter": lambda log: lambda body: [(O.CONST, "p"), (O.PUSH_PARAM, ("p",)), *body[:-1], read,
                                                   (O.CONST, log.append), (O.FAST, 2), (O.CALL, 1), (O.POP, 1),
                                                   (O.POP, 1), body[-1], (O.POP_PARAM, None)],
        }
        for name, region in cases.items():
            with self.subTest(name):
                outcomes = []
                for take in (False, True):
                    log = Log()
                    log.manager = Manager()
                    outcomes.append((run(producer(region(log), take), P), list(log), log.manager.log))
                self.assertEqual(outcomes[0], outcomes[1])
                self.assertEqual(outcomes[1][0], 6)

    def test_last_call_runs_the_captured_nodes(self):
        # A parameter extent between the shift and its prompt: a copy of
        # the record gets a copy of its bindings, the moved record its own.
        # The record's bindings are found among what it holds; the resumed
        # computation reports the bindings of the live node.
        seen = Seen()
        second = [K, N_STORE]

        def rows(take, held):
            body = [(O.CONST, "p"), (O.PUSH_PARAM, ("p",)),
                    *shift([K_STORE, *(second if held else []), *seen.grab_k, (O.CONST, None)]),
                    (O.POP, 1), *seen.probe, (O.CONST, 7), (O.POP_PARAM, None)]
            return [*reset(body), (O.POP, 1), load_k(take), (O.CONST, 0), (O.CALL, 1), (O.RETURN, 1)]
        for take, held, moved in ((False, False, False), (True, False, True), (True, True, False)):
            with self.subTest(take=take, held=held):
                seen.clear()
                self.assertEqual(run(rows(take, held), P), 7)
                self.assertIs(seen.moved(), moved)

    def test_second_reference_stays_resumable(self):
        # k is taken for the call while slot n (or a host list) still holds
        # it: the call copies, and the second reference resumes the same
        # captured state again, once per call.
        box = []
        holders = {
            "slot": ([K, N_STORE], [N, (O.CONST, 20), (O.CALL, 1)]),
            "list": ([(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)],
                     [(O.CONST, lambda: box[0]), (O.CALL, 0), (O.CONST, 20), (O.CALL, 1)]),
        }
        for name, (hold, again) in holders.items():
            with self.subTest(name):
                box.clear()
                rows = [*reset([(O.CONST, 100), *shift([K_STORE, *hold, (O.CONST, 0)]), ADD]), (O.POP, 1),
                        K_TAKE, (O.CONST, 10), (O.CALL, 1), *again, *again, ADD, ADD, (O.RETURN, 1)]
                self.assertEqual(run(rows, P), 110 + 120 + 120)

    def test_last_call_after_an_in_place_call(self):
        # k runs once in place inside its own shift body (its live slice is
        # consumed), then its last call after the reset moves its nodes.
        rows = [*reset([(O.CONST, 10), *shift([K_STORE, K, (O.CONST, 1), (O.CALL, 1)]), ADD]), N_STORE,
                K_TAKE, (O.CONST, 2), (O.CALL, 1), N, ADD, (O.RETURN, 1)]
        self.assertEqual(run(rows, P), 11 + 12)

    def test_taken_inside_its_own_shift_body(self):
        # Taken for a call in place: the live slice is re-linked as always.
        rows = [*reset([(O.CONST, 10), *shift([K_STORE, K_TAKE, (O.CONST, 1), (O.CALL, 1), (O.CONST, 100), ADD]),
                        ADD]), (O.RETURN, 1)]
        self.assertEqual(run(rows, P), 111)

    def test_undelimited_reentry_of_a_returned_function(self):
        # f captures k below its call/cc inside a parameter extent and
        # returns k; the caller's last call of k moves f's captured nodes
        # back above the caller's frame (the seam, which takes its state
        # back from the record), and f returns again.
        seen = Seen()
        f = function([(O.CONST, "p"), (O.PUSH_PARAM, ("p",)), (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.RETURN, 1),
                      (O.POP_CC, None), (O.POP, 1), *seen.probe, (O.CONST, "again"), (O.POP_PARAM, None),
                      (O.RETURN, 1)], name="f")
        is_k = lambda v: type(v) is lib.Continuation  # noqa: E731
        for take in (False, True):
            with self.subTest(take=take):
                seen.clear()
                rows = [(O.CONST, f), (O.CALL, 0), K_STORE, (O.CONST, is_k), K, (O.CALL, 1),
                        (O.JUMP_FALSE, "done"), *seen.grab_k, load_k(take), (O.CONST, 5), (O.CALL, 1),
                        (O.LABEL, "done"), K, (O.RETURN, 1)]
                self.assertEqual(run(rows, P), "again")
                self.assertIs(seen.moved(), take)

    def test_tail_call_of_a_taken_continuation(self):
        # g calls its argument k in tail position; both ways agree.
        outcomes = []
        for take in (False, True):
            g = function([(O.FAST_TAKE if take else O.FAST, 0), (O.CONST, 5), (O.TAIL_CALL, 1), (O.RETURN, 1)],
                         params=("k",), name="g")
            rows = [*reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), ADD]), (O.POP, 1),
                    (O.CONST, g), K_TAKE, (O.CALL, 1), (O.RETURN, 1)]
            outcomes.append(run(rows, P))
        self.assertEqual(outcomes, [15, 15])

    def test_other_callables_taken_off_the_stack(self):
        # The mark is for continuations only: functions and host callables
        # taken for a call run as ever.
        g = function([(O.CONST, "g"), (O.RETURN, 1)], name="g")
        for callable_ in (g, lambda: "g", lib.partial(str, "g")):
            with self.subTest(callable_):
                rows = [(O.CONST, callable_), K_STORE, K_TAKE, (O.CALL, 0), (O.RETURN, 1)]
                self.assertEqual(run(rows, P), "g")


class HandOverTest(unittest.TestCase):
    def test_shift_bodies_ending_inside_invoked_copies(self):
        # A second shift runs inside the copy that a call of the first
        # continuation resumed; its body's end hands the copy's nodes to the
        # second continuation when nothing else holds them, whatever marker
        # routes the value back. The second continuation, kept in slot n, is
        # then resumed twice more from outside the reset.
        second = shift([(O.FAST_STORE, 1), (O.CONST, 5)])
        invoked_later = [*reset([*shift([K_STORE, (O.CONST, 0)]), (O.POP, 1), (O.CONST, 10), *second, ADD]),
                         (O.POP, 1), K_TAKE, (O.CONST, None), (O.CALL, 1)]
        in_place = reset([*shift([K_STORE, K, (O.CONST, 1), (O.CALL, 1), (O.CONST, 100), ADD]), (O.POP, 1),
                          (O.CONST, 10), *second, ADD])
        value_below = [*reset([*shift([K_STORE, (O.CONST, 0)]), (O.POP, 1), (O.CONST, 10), (O.CONST, 20), *second,
                               ADD, ADD]), (O.POP, 1), K_TAKE, (O.CONST, None), (O.CALL, 1)]
        again = [N, (O.CONST, 1), (O.CALL, 1), N, (O.CONST, 2), (O.CALL, 1), (O.BUILD_LIST, 3), (O.RETURN, 1)]
        cases = [
            ("invoked after the reset", invoked_later, [5, 11, 12]),
            ("invoked in place", in_place, [105, 11, 12]),
            ("a value below the shift", value_below, [5, 31, 32]),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                self.assertEqual(run([*rows, *again], P), want)


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_producer_loops_stay_flat(self):
        log = Log()
        regions = {
            "plain": lambda body: body,
            "finally": lambda body: fin(body, [(O.CONST, log.host("fin")), (O.CALL, 0), (O.POP, 1)]),
            "wind": lambda body: wind(log, "w", body),
        }
        for name, region in regions.items():
            for take in (False, True):
                with self.subTest(name, take=take):
                    expr = expression(producer(region, take, values=range(1, 30)), P)
                    self.assertNoLeak(lambda: (drive(expr()), log.clear()), repeat=300)

    def test_refcounts_of_produced_values_stay_flat(self):
        value = object()
        rows = [*reset([*shift([K_STORE, (O.CONST, 1)]), (O.POP, 1), (O.CONST, value)]), (O.POP, 1),
                K_TAKE, (O.CONST, None), (O.CALL, 1), (O.RETURN, 1)]
        expr = expression(rows, P)
        self.assertIs(drive(expr()), value)
        before = sys.getrefcount(value)
        for _ in range(500):
            self.assertIs(drive(expr()), value)
        self.assertEqual(sys.getrefcount(value), before)


if __name__ == "__main__":
    unittest.main()
