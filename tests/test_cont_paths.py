"""Continuations on their direct paths and just outside them: copies of a
delimited continuation that land without a transfer goal or through one,
in-place invocations whose prompt carries the shift directly or with
extents and frames in between, and the memory those loops hold.
"""

import asyncio
import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, function, namespace, run, spec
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


def producer(n):
    """Rows of a generator written with shift and reset: each shift hands
    i + 1 out of the reset and keeps k; the consumer adds the values and
    calls k for the next one until the reset ends with 0. After the first
    pass every shift runs inside a copy that k's call installed."""
    i, acc, k, v, lim = range(5)
    produce = [(O.PUSH_SHIFT, 1), (O.FAST_STORE, k), (O.FAST_OPERAND_CONST, (ADD_OP, i, 1, 0)), (O.POP_SHIFT, None),
               (O.POP, 1)]
    loop = [(O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (lib.Compare.LT, i, lim, "p_end")), *produce,
            (O.FAST_INPLACE_CONST, (ADD_OP, i, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "p_end"), (O.POP_LOOP, None),
            (O.POP, 1)]
    consume = [(O.PUSH_LOOP, None), (O.FAST, v), (O.JUMP_FALSE, "c_end"), (O.FAST, v),
               (O.FAST_INPLACE, (ADD_OP, acc, 0, 0)), (O.FAST, k), (O.CONST, None), (O.CALL, 1), (O.FAST_STORE, v),
               (O.CONTINUE, 0), (O.LABEL, "c_end"), (O.POP_LOOP, None), (O.POP, 1)]
    rows = [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)), (O.PUSH_PROMPT, 1), *loop,
            (O.CONST, 0), (O.POP_PROMPT, None), (O.FAST_STORE, v), *consume, (O.RETURN_FAST, acc)]
    return rows, spec(local=("i", "acc", "k", "v", "lim")), n


ADD_OP = lib.Operand.ADD
# Slots of the two-shift programs: k, n as in S, then the first continuation.
S2 = spec(local=("k", "n", "k1"))
K1_STORE, K1 = (O.FAST_STORE, 2), (O.FAST, 2)


def two_shifts(second_body):
    """A reset whose first shift keeps k1 and leaves with 0; calling k1 with
    v stores v in n and reaches the second shift, which runs inside k1's
    copy with `second_body` (k on top of its stack)."""
    return reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *shift(second_body), N, ADD])


def call(slot, value):
    return [slot, (O.CONST, value), (O.CALL, 1)]


class InvokedCopyShiftTest(unittest.TestCase):
    def test_generator_written_with_shift_and_reset(self):
        for n in (0, 1, 2, 50):
            with self.subTest(n=n):
                rows, nspec, limit = producer(n)
                self.assertEqual(run(rows, nspec, lim=limit), n * (n + 1) // 2)

    def test_continuation_of_a_shift_inside_a_copy(self):
        # The second shift's k is called after its shift body ended (twice:
        # each call runs its own copy), in place from its own shift body, or
        # left behind by a raise out of that shift body; each call resumes
        # the copy where the second shift stood, n (a shared slot) being 5.
        catch = [(O.PUSH_TRY, "h"), *call(K1, 5), (O.CLEAR_TRY, None), (O.JUMP, "end"), (O.LABEL, "h"),
                 (O.CONST, "caught"), (O.LABEL, "end"), (O.POP_TRY, None)]
        cases = [
            ("called after", [K_STORE, (O.CONST, 100)], call(K1, 5),
             [*call(K, 7), *call(K, 8), (O.BUILD_LIST, 3)], [100, 12, 13]),
            ("called in place first", [K_STORE, *call(K, 7), (O.CONST, 100), ADD], call(K1, 5),
             [*call(K, 8), (O.BUILD_LIST, 2)], [112, 13]),
            ("under a nested shift", [K_STORE, *shift([(O.POP, 1), (O.CONST, 200)])], call(K1, 5),
             [*call(K, 7), *call(K, 8), (O.BUILD_LIST, 3)], [200, 12, 13]),
            ("left by a raise", [K_STORE, (O.CONST, ValueError("out")), (O.RAISE, 1)], catch,
             [*call(K, 7), *call(K, 8), (O.BUILD_LIST, 3)], ["caught", 12, 13]),
        ]
        for name, second, first_call, after, want in cases:
            with self.subTest(name):
                rows = ret([*two_shifts(second), (O.POP, 1), *first_call, *after])
                self.assertEqual(run(rows, S2), want)

    def test_shifts_inside_a_copy_that_copy_at_once(self):
        # A value under the second shift, a wind or a try between it and the
        # prompt: its k is copied when captured, and behaves the same.
        log = Log()
        value_under = reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, (O.CONST, 1000),
                             *shift([K_STORE, (O.CONST, 100)]), ADD, N, ADD])
        in_wind = reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE,
                         *wind(log, "w", [*shift([K_STORE, (O.CONST, 100)]), N, ADD])])
        in_try = reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, (O.PUSH_TRY, "h"),
                        *shift([K_STORE, (O.CONST, 100)]), N, ADD, (O.CLEAR_TRY, None), (O.LABEL, "h"),
                        (O.POP_TRY, None)])
        cases = [("value under the shift", value_under, [100, 1012, 1013], []),
                 ("wind", in_wind, [100, 12, 13], ["before w", "after w"] * 3),
                 ("try", in_try, [100, 12, 13], [])]
        for name, rows, want, want_log in cases:
            with self.subTest(name):
                log.clear()
                got = run(ret([*rows, (O.POP, 1), *call(K1, 5), *call(K, 7), *call(K, 8), (O.BUILD_LIST, 3)]), S2)
                self.assertEqual(got, want)
                self.assertEqual(log, want_log)

    def test_shift_body_that_awaits(self):
        # The second shift body awaits before it ends: run to its end, or
        # closed while suspended, which takes the chain down under the
        # continuation it kept.
        async def pause():
            await asyncio.sleep(0)

        box = []
        second = [K_STORE, (O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1), (O.CONST, pause), (O.CALL, 0),
                  (O.POP, 1), (O.CONST, 100)]
        rows = ret([*two_shifts(second), (O.POP, 1), *call(K1, 5), *call(K, 7), (O.BUILD_LIST, 2)])
        self.assertEqual(asyncio.run(expression(rows, S2)()), [100, 12])
        box.clear()
        coro = expression(rows, S2)()
        coro.send(None)
        coro.close()
        [k] = box
        self.assertIs(type(k), lib.DelimitedContinuation)
        with self.assertRaisesRegex(TypeError, "^DelimitedContinuation cannot be called from Python$"):
            k(1)
        del box, k, coro
        gc.collect()

    def test_continuation_returned_out_of_the_copy(self):
        # The second shift body's value is its own k: it leaves through k1's
        # call and the run, holding the nodes it took over (and through
        # them the namespace, with the marker in it) until it dies.
        class Marker:
            pass

        def make():
            m = Marker()
            rows = ret([*two_shifts([K_STORE, K]), (O.POP, 1), *call(K1, 5)])
            return run(rows, spec(local=("k", "n", "k1", "m")), m=m), weakref.ref(m)

        k, ref = make()
        self.assertIs(type(k), lib.DelimitedContinuation)
        gc.collect()
        self.assertIsNotNone(ref())
        del k
        gc.collect()
        self.assertIsNone(ref())

    def test_copy_keeps_the_loop_of_the_reset(self):
        # Inside k1's copy the second shift sits in a loop of the reset body;
        # its k resumes that loop, whose break gives the reset's value.
        body = [(O.PUSH_LOOP, None), *shift([K_STORE, (O.CONST, 100)]), N, ADD, (O.BREAK, 1), (O.POP_LOOP, None)]
        rows = ret([*reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *body]), (O.POP, 1), *call(K1, 5),
                    *call(K, 7), *call(K, 8), (O.BUILD_LIST, 3)])
        self.assertEqual(run(rows, S2), [100, 12, 13])

    def test_snapshot_of_a_resumed_copy(self):
        # Calling the second shift's k runs a copy of the nodes the shift body's
        # end took over: the prompt copy under a fresh id above the frame, over
        # the return marker of the call.
        seen = []
        probe = [(O.CONST, lambda: seen.append(snapshot_kinds())), (O.CALL, 0), (O.POP, 1)]
        rows = ret([*reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *shift([K_STORE, (O.CONST, 100)]), *probe,
                            N, ADD]), (O.POP, 1), *call(K1, 5), (O.POP, 1), *call(K, 7), *call(K, 8), ADD])
        self.assertEqual(run(rows, S2), 25)
        first, second = ([kind for kind, _ in chain] for chain in seen)
        self.assertEqual(first, ["PROMPT", "FRAME", "DELIM", "FRAME"])
        self.assertEqual(second, first)
        self.assertEqual([data.get("mode") for kind, data in seen[0] if kind == "DELIM"], [2])
        self.assertNotEqual(seen[0][0][1], None)


# Slots of the shift-end programs: those of S2, then the with-block's manager.
S3 = spec(local=("k", "n", "k1", "mgr"))
BOOM = [(O.CONST, ValueError), (O.CONST, "boom"), (O.CALL, 1), (O.RAISE, 1)]


def shift_end_paths(region, guard=list):
    """The same region around a shift whose body ends with 7, reached three
    ways: in the reset's first pass; inside the copy that k1 runs when
    called after its reset ended; inside the reset body that k1 resumes in
    place from its own shift body, which puts the call's result in a list.
    `guard` wraps the rows that receive the value: the reset of the first
    pass, the calls of k1."""
    inner = region([(O.CONST, 10), *shift([(O.POP, 1), (O.CONST, 7)]), ADD])
    return [
        ("first pass", ret(guard(reset(inner)))),
        ("copy of k1", ret([*reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *inner]), (O.POP, 1),
                            *guard(call(K1, 5))])),
        ("k1 in place", ret(reset([*shift([K1_STORE, *guard(call(K1, 5)), (O.BUILD_LIST, 1)]), N_STORE, *inner]))),
    ]


def catching(rows):
    return [(O.PUSH_TRY, "h"), *rows, (O.CLEAR_TRY, None), (O.JUMP, "end"), (O.LABEL, "h"), (O.CONST, "caught"),
            (O.LABEL, "end"), (O.POP_TRY, None)]


class ShiftEndRegionsTest(unittest.TestCase):
    """The end of a shift body leaves the regions between the shift and its
    prompt the same way whether the shift runs in the reset's first pass or
    inside a resumed continuation: finally bodies, wind after thunks and
    with-block exits run once, before the value moves on."""

    def test_regions_between_shift_and_prompt(self):
        from tests.test_eval_with import Manager
        log = Log()
        handler = [(O.CONST, log.host("finally")), (O.CALL, 0), (O.POP, 1)]
        with_block = lambda push, pop: lambda body: [(O.VAR, "mgr"), (push, None), *body, (pop, None)]
        exit_log = ["enter", ("exit", None, None, None)]
        regions = [
            ("finally", lambda body: fin(body, handler), ["finally"], []),
            ("finally inside a loop", lambda body: [(O.PUSH_LOOP, None), *fin(body, handler), (O.BREAK, 1),
                                                      (O.POP_LOOP, None)], ["finally"], []),
            ("wind", lambda body: wind(log, "w", body), ["before w", "after w"], []),
            ("compiled wind", lambda body: wind(log, "w", body, "compiled"), ["before w", "after w"], []),
            ("finally in a compiled wind", lambda body: wind(log, "w", fin(body, handler), "compiled"),
             ["before w", "finally", "after w"], []),
            ("with", with_block(O.PUSH_WITH, O.POP_WITH), [], exit_log),
            ("dynamic with", with_block(O.PUSH_DYN_WITH, O.POP_DYN_WITH), [], exit_log),
        ]
        for name, region, want_log, want_exits in regions:
            for path, rows in shift_end_paths(region):
                with self.subTest(name, path=path):
                    log.clear()
                    m = Manager()
                    self.assertEqual(run(rows, S3, mgr=m), [7] if path == "k1 in place" else 7)
                    self.assertEqual(log, want_log)
                    self.assertEqual(m.log, want_exits)

    def test_finally_in_a_function_called_inside_the_copy(self):
        log = Log()
        f = function([*fin([(O.CONST, 1), *shift([(O.POP, 1), (O.CONST, 7)]), ADD],
                           [(O.CONST, log.host("finally")), (O.CALL, 0), (O.POP, 1)]), (O.RETURN, 1)], name="f")
        rows = ret([*reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, (O.CONST, f), (O.CALL, 0)]), (O.POP, 1),
                    *call(K1, 5), *call(K1, 6), (O.BUILD_LIST, 2)])
        self.assertEqual(run(rows, S2), [7, 7])
        self.assertEqual(log, ["finally"] * 2)

    def test_finally_bodies_that_raise_or_shift(self):
        # A finally body that raises replaces the shift body's value with
        # its exception, which leaves through the reset or the call of k1;
        # one that shifts to the same prompt gives the reset or the call its
        # own value instead.
        nested = [(O.POP, 1), *shift([(O.POP, 1), (O.CONST, 99)])]
        for handler, want in ((BOOM, "caught"), (nested, 99)):
            for path, rows in shift_end_paths(lambda body: fin(body, handler), guard=catching):
                with self.subTest(want=want, path=path):
                    self.assertEqual(run(rows, S2), [want] if path == "k1 in place" else want)

    def test_finally_body_that_awaits(self):
        # The transfer waits across the suspension; closing the coroutine
        # while the finally body is suspended drops it with the chain.
        async def pause():
            await asyncio.sleep(0)

        log = Log()
        handler = [(O.CONST, pause), (O.CALL, 0), (O.POP, 1), (O.CONST, log.host("finally")), (O.CALL, 0),
                   (O.POP, 1)]
        for path, rows in shift_end_paths(lambda body: fin(body, handler)):
            with self.subTest(path):
                log.clear()
                self.assertEqual(asyncio.run(expression(rows, S2)()), [7] if path == "k1 in place" else 7)
                self.assertEqual(log, ["finally"])
                log.clear()
                coro = expression(rows, S2)()
                coro.send(None)
                coro.close()
                self.assertEqual(log, [])

    def test_shift_ends_inside_a_copy_while_a_transfer_waits(self):
        # A finally body that runs while a shift body's value leaves its
        # reset calls k1, whose copy reaches a shift ending with 100: that
        # value comes back from the call, and the waiting transfer then ends
        # the outer reset with 7.
        first = reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *shift([(O.POP, 1), (O.CONST, 100)])])
        second = reset([(O.CONST, 1), *fin(shift([(O.POP, 1), (O.CONST, 7)], pid=2), [*call(K1, 5), N_STORE]),
                        ADD], pid=2)
        self.assertEqual(run(ret([*first, (O.POP, 1), *second, N, (O.BUILD_LIST, 2)]), S2), [7, 100])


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
        # A shift body inside a copy or an in-place resumption ending through
        # a finally body.
        for path, rows in shift_end_paths(lambda body: fin(body, [(O.CONST, log.host("f")), (O.CALL, 0),
                                                                  (O.POP, 1)])):
            cases["finally, " + path] = rows
        for name, rows in cases.items():
            with self.subTest(name):
                expr = expression(rows, S2)
                self.assertNoLeak(lambda: (drive(expr()), log.clear()), repeat=2000)

    def test_generator_loops_stay_flat(self):
        rows, nspec, limit = producer(30)
        self.assertNoLeak(lambda: run(rows, nspec, lim=limit), repeat=300)

    def test_cycles_through_a_taken_over_copy_are_collected(self):
        # The second shift's k stays in the namespace that the frames it
        # took over run in: a cycle (with the marker in the namespace) that
        # only the collector frees.
        class Marker:
            pass

        def make():
            m = Marker()
            rows = ret([*two_shifts([K_STORE, (O.CONST, 100)]), (O.POP, 1), *call(K1, 5)])
            self.assertEqual(run(rows, spec(local=("k", "n", "k1", "m")), m=m), 100)
            return weakref.ref(m)

        ref = make()
        gc.collect()
        self.assertIsNone(ref())

    def test_values_through_taken_over_copies_keep_their_counts(self):
        # The value passes into k1's copy, is stored in n, comes back as the
        # second shift body's value and out of the copy that k runs.
        value = object()
        rows = ret([*reset([*shift([K1_STORE, (O.CONST, 0)]), N_STORE, *shift([K_STORE, (O.CONST, value)]),
                            (O.POP, 1), N]), (O.POP, 1), *call(K1, value), (O.POP, 1), *call(K, 1)])
        expr = expression(rows, S2)
        drive(expr())
        before = sys.getrefcount(value)
        for _ in range(300):
            self.assertIs(drive(expr()), value)
        self.assertEqual(sys.getrefcount(value), before)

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
