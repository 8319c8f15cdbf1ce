"""Continuations: PUSH_PROMPT / POP_PROMPT, PUSH_SHIFT / POP_SHIFT,
PUSH_CC / POP_CC and CAPTURE_CC, the Continuation and DelimitedContinuation
types, invocation (in place and through cloned chains), and the extents a
transfer crosses in both directions.
"""

import asyncio
import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from qelvani.exceptions import QelvaniPromptNotFound, QelvaniPromptUnreachable
from tests.qelasm import ADD, O, code, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck

S = spec(local=("k", "n"))
K_STORE, K = (O.FAST_STORE, 0), (O.FAST, 0)


def reset(body, pid=1):
    return [(O.PUSH_PROMPT, pid), *body, (O.POP_PROMPT, None)]


def shift(body, pid=1):
    return [(O.PUSH_SHIFT, pid), *body, (O.POP_SHIFT, None)]


def call_k(value):
    """Rows calling the continuation in slot k with value."""
    return [K, (O.CONST, value), (O.CALL, 1)]


def ret(rows):
    return [*rows, (O.RETURN, 1)]


class Log(list):
    def host(self, tag):
        return lib.partial(self.append, tag)

    def compiled(self, tag):
        return function([(O.CONST, self.host(tag)), (O.CALL, 0), (O.RETURN, 1)])


def wind(log, tag, body, kind="host"):
    make = getattr(log, kind)
    return [(O.CONST, make("before " + tag)), (O.CONST, make("after " + tag)), (O.PUSH_WIND, 2), *body,
            (O.POP_WIND, None)]


def fin(body, handler, label="fin"):
    return [(O.PUSH_FINALLY, label), *body, (O.CLEAR_FINALLY, None), (O.LABEL, label), *handler,
            (O.POP_FINALLY, None)]


class ShiftResetTest(unittest.TestCase):
    def test_reset_without_shift_keeps_its_value(self):
        self.assertEqual(run(ret([(O.CONST, 1), *reset([(O.CONST, 42)]), ADD])), 43)

    def test_calls_of_k(self):
        # The reset body adds 10 to the shift's value; the shift body combines
        # the results of its calls of k and adds 1000.
        cases = [
            ("zero calls", [(O.CONST, 7)], 1007),
            ("one call", call_k(5), 1015),
            ("two calls", [*call_k(1), *call_k(2), ADD], 1023),
            ("three calls", [*call_k(1), *call_k(2), ADD, *call_k(3), ADD], 1036),
        ]
        for name, calls, want in cases:
            with self.subTest(name):
                rows = ret(reset([(O.CONST, 10), *shift([K_STORE, *calls, (O.CONST, 1000), ADD]), ADD]))
                self.assertEqual(run(rows, S), want)

    def test_value_of_a_shift_body_that_drops_k(self):
        rows = ret([(O.CONST, "a"), *reset([(O.CONST, 100), *shift([(O.POP, 1), (O.CONST, "b")]), ADD]), ADD])
        self.assertEqual(run(rows), "ab")

    def test_shift_in_a_called_function_captures_its_frames(self):
        sh = function([(O.CONST, 1), *shift([K_STORE, *call_k(5), *call_k(6), ADD]), ADD, (O.RETURN, 1)],
                      local=("k",), name="sh")
        rows = ret(reset([(O.CONST, 10), (O.CONST, sh), (O.CALL, 0), ADD]))
        self.assertEqual(run(rows, S), (10 + 1 + 5) + (10 + 1 + 6))

    def test_k_called_from_a_function_inside_the_shift_body(self):
        h = function([(O.FAST, 0), (O.CONST, 5), (O.CALL, 1), (O.RETURN, 1)], params=("k",), name="h")
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, h), K, (O.CALL, 1), (O.CONST, 1000), ADD]),
                          ADD]))
        self.assertEqual(run(rows, S), 1015)

    def test_k_called_inside_another_reset_of_the_shift_body(self):
        inner = reset([*call_k(5), (O.CONST, 1), ADD], pid=2)
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, *inner, *call_k(6), ADD]), ADD]))
        self.assertEqual(run(rows, S), (10 + 5 + 1) + (10 + 6))

    def test_continuation_outlives_the_reset(self):
        # k escapes the reset and is called again after it, from the same frame.
        rows = ret([*reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), ADD]), (O.POP, 1),
                    *call_k(32)])
        self.assertEqual(run(rows, S), 42)

    def test_return_out_of_a_resumed_reset_body(self):
        # The reset body of f returns out of f with the shift's value. Its
        # first resumption (in place) and its second (a copy) both end the
        # call of k with that value, a finally around the return running on
        # each, and the reset then ends with the shift body's value, to which
        # f adds 1000; without a call of k the return leaves f.
        log = Log()
        handler = [(O.CONST, log.host("fin")), (O.CALL, 0), (O.POP, 1)]
        two_calls = shift([K_STORE, *call_k(1), *call_k(2), ADD, (O.CONST, 100), ADD])
        cases = [
            ("plain", [(O.CONST, 10), *two_calls, (O.RETURN, 1)], 1103, []),
            ("finally", fin([(O.CONST, 10), *two_calls, (O.RETURN, 1)], handler), 1103, ["fin", "fin"]),
            ("no call of k", [(O.CONST, 5), (O.RETURN, 1)], 5, []),
        ]
        for name, body, want, want_log in cases:
            with self.subTest(name):
                log.clear()
                f = function([*reset(body), (O.CONST, 1000), ADD, (O.RETURN, 1)], local=("k",), name="f")
                self.assertEqual(run(ret([(O.CONST, f), (O.CALL, 0)])), want)
                self.assertEqual(log, want_log)

    def test_operand_stack_of_the_shift_body_survives_a_call(self):
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, "x"), *call_k(1), (O.POP, 1)])]))
        self.assertEqual(run(rows, S), "x")


class CallCCTest(unittest.TestCase):
    def test_escape_restores_the_captured_stack(self):
        rows = ret([(O.CONST, 1), (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.CONST, 99), (O.CALL, 1),
                    (O.CONST, "not reached"), (O.POP_CC, None), ADD])
        self.assertEqual(run(rows), 100)

    def test_escape_from_a_deep_call_chain(self):
        g = function([(O.FAST, 0), (O.CONST, 7), (O.CALL, 1), (O.RETURN, 1)], params=("k",), name="g")
        f = function([(O.CONST, g), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], params=("k",), name="f")
        rows = ret([(O.CONST, 100), (O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, (O.CONST, f), K, (O.CALL, 1),
                    (O.POP_CC, None), ADD])
        self.assertEqual(run(rows, S), 107)

    def test_normal_end_of_the_body(self):
        rows = ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.POP, 1), (O.CONST, "body"), (O.POP_CC, None)])
        self.assertEqual(run(rows), "body")

    def test_reentry_into_a_function_that_returned(self):
        # f captures k and returns; its caller calls k once more, which
        # rebuilds f's frame above the caller's and returns from f again.
        f = function([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 1), (O.FAST, 0), (O.FAST, 1),
                      (O.CALL, 1), (O.POP, 1), (O.CONST, "first"), (O.POP_CC, None), (O.RETURN, 1)],
                     params=("keep",), local=("k",), name="f")
        box = []
        rows = ret([(O.CONST, f), (O.CONST, box.append), (O.CALL, 1), (O.FAST, 1), (O.JUMP_TRUE, "done"), (O.CONST, 1), (O.FAST_STORE, 1), (O.POP, 1),
                    (O.CONST, lambda: box[0]), (O.CALL, 0), (O.CONST, "again"), (O.CALL, 1), (O.LABEL, "done")])
        self.assertEqual(run(rows, S, n=0), "again")

    def test_held_out_value(self):
        # [.. a b] -> [.. a b k]; the continuation's stack holds a but not b.
        rows = ret([(O.CONST, "a"), (O.CONST, "b"), (O.PUSH_CC, None), (O.CAPTURE_CC, 1), K_STORE, (O.POP, 1),
                    (O.POP, 1), (O.CONST, "c"), (O.FAST, 1), (O.JUMP_TRUE, "out"), (O.CONST, 1), (O.FAST_STORE, 1),
                    (O.POP, 1), *call_k("d"), (O.LABEL, "out"), (O.POP_CC, None), ADD])
        self.assertEqual(run(rows, S, n=0), "ad")


class ExtentsTest(unittest.TestCase):
    def test_wind_thunks_on_every_exit_and_reentry(self):
        for kind in ("host", "compiled"):
            with self.subTest(kind):
                log = Log()
                rows = ret(reset(wind(log, "w", [(O.CONST, 10), *shift([(O.POP, 1), (O.CONST, 7)]), ADD], kind)))
                self.assertEqual((run(rows, S), log), (7, ["before w", "after w"]))
                log = Log()
                rows = ret(reset(wind(log, "w", [(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]),
                                                 ADD], kind)))
                self.assertEqual(run(rows, S), 23)
                self.assertEqual(log, ["before w", "after w"] * 2)

    def test_undelimited_reentry_into_a_wind(self):
        for kind in ("host", "compiled"):
            with self.subTest(kind):
                log = Log()
                rows = ret([*wind(log, "w", [(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, (O.CONST, "first"),
                                             (O.POP_CC, None)], kind),
                            (O.FAST, 1), (O.JUMP_TRUE, "done"), (O.CONST, 1), (O.FAST_STORE, 1), (O.POP, 1),
                            *call_k("second"), (O.LABEL, "done")])
                self.assertEqual(run(rows, S, n=0), "second")
                self.assertEqual(log, ["before w", "after w"] * 2)

    def test_escape_out_of_a_wind_from_deeper_frames(self):
        log = Log()
        g = function([(O.FAST, 0), (O.CONST, "out"), (O.CALL, 1), (O.RETURN, 1)], params=("k",), name="g")
        rows = ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE,
                    *wind(log, "w", [(O.CONST, g), K, (O.CALL, 1)]), (O.POP_CC, None)])
        self.assertEqual((run(rows, S), log), ("out", ["before w", "after w"]))

    def test_finally_runs_once_per_way_out(self):
        log = Log()
        handler = [(O.CONST, log.host("finally")), (O.CALL, 0), (O.POP, 1)]
        rows = ret(reset(fin([(O.CONST, 10), *shift([(O.POP, 1), (O.CONST, 7)]), ADD], handler)))
        self.assertEqual((run(rows, S), log), (7, ["finally"]))
        log.clear()
        rows = ret(reset(fin([(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD], handler)))
        self.assertEqual((run(rows, S), log), (23, ["finally", "finally"]))

    def test_finally_crossed_by_an_undelimited_escape(self):
        log = Log()
        handler = [(O.CONST, log.host("finally")), (O.CALL, 0), (O.POP, 1)]
        rows = ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE,
                    *fin([*call_k("out"), (O.CONST, "not reached")], handler), (O.POP_CC, None)])
        self.assertEqual((run(rows, S), log), ("out", ["finally"]))

    def test_with_blocks_single_shot_and_reusable(self):
        from tests.test_eval_with import Manager
        nspec = spec(local=("k", "n", "mgr"))
        cases = [(O.PUSH_WITH, O.POP_WITH, ["enter", ("exit", None, None, None)]),
                 (O.PUSH_DYN_WITH, O.POP_DYN_WITH, ["enter", ("exit", None, None, None)] * 2)]
        for push, pop, want in cases:
            with self.subTest(push.name):
                m = Manager()
                rows = ret(reset([(O.VAR, "mgr"), (push, None), (O.CONST, 10),
                                  *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD, (pop, None)]))
                # The copy that the second call runs re-enters a reusable
                # block; a single-shot block, whose exit has run, is not
                # entered or left again.
                self.assertEqual(run(rows, nspec, mgr=m), 23)
                self.assertEqual(m.log, want)

    def test_extents_around_the_reset_stay_out_of_copies(self):
        # The reset sits inside an extent of its own frame; k's second call
        # runs a copy, which holds the reset's frame but not that extent:
        # its thunks run once, and an exception raised in the copy leaves
        # through the call of k to the live extent.
        from tests.test_eval_with import Manager

        def check(v):
            if v == 2:
                raise ValueError("two")
            return v
        two_calls = [(O.CONST, 10), (O.CONST, check), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), (O.CALL, 1),
                     ADD]
        caught = lambda: "%s: %s" % (type(sys.exception()).__name__, sys.exception())  # noqa: E731
        cases = [
            ("wind", lambda log: wind(log, "w", reset(two_calls)), ["before w", "after w"]),
            ("compiled wind", lambda log: wind(log, "w", reset(two_calls), "compiled"), ["before w", "after w"]),
            ("with", lambda log: [(O.CONST, log.manager), (O.PUSH_DYN_WITH, None), *reset(two_calls),
                                  (O.POP_DYN_WITH, None)], ["enter", ("exit", ValueError)]),
        ]
        for name, around, want_log in cases:
            with self.subTest(name):
                log = Log()
                log.manager = Manager()
                with self.assertRaisesRegex(ValueError, "^two$"):
                    run(ret(around(log)), S)
                exits = [entry if entry == "enter" else entry[:2] for entry in log.manager.log]
                self.assertEqual(log + exits, want_log)
        rows = ret([(O.PUSH_TRY, "h"), *reset(two_calls), (O.CLEAR_TRY, None), (O.JUMP, "e"), (O.LABEL, "h"),
                    (O.CONST, caught), (O.CALL, 0), (O.LABEL, "e"), (O.POP_TRY, None)])
        self.assertEqual(run(rows, S), "ValueError: two")

    def test_parameter_around_the_reset_comes_from_the_caller_of_k(self):
        # k is called after the parameter extent around its reset ended: the
        # copy reads the binding of its caller, as a call of k from another
        # frame would.
        read = (O.PARAM_CONST, ("p", "unbound"))
        keep = [(O.CONST, "p"), (O.PUSH_PARAM, ("p",)), *reset([*shift([K_STORE, (O.CONST, 0)]), (O.POP, 1), read]),
                (O.POP, 1), (O.POP_PARAM, None)]
        rows = ret([*keep, *call_k(None), (O.CONST, "q"), (O.PUSH_PARAM, ("p",)), *call_k(None), (O.POP_PARAM, None),
                    (O.BUILD_LIST, 2)])
        self.assertEqual(run(rows, S), ["unbound", "q"])

    def test_parameter_extent_crossed_both_ways(self):
        read = (O.PARAM_CONST, ("p", "unbound"))
        rows = ret([*reset([(O.CONST, "p"), (O.PUSH_PARAM, ("p",)), *shift([K_STORE, *call_k(0), (O.POP, 1), *call_k(0)]),
                            (O.POP, 1), read, (O.POP_PARAM, None)]), read, (O.BUILD_LIST, 2)])
        self.assertEqual(run(rows, S), ["p", "unbound"])


class ErrorsTest(unittest.TestCase):
    def test_shift_without_a_prompt(self):
        with self.assertRaises(QelvaniPromptNotFound) as cm:
            run(ret(shift([(O.POP, 1), (O.CONST, 1)], pid=7)))
        self.assertEqual(cm.exception.args, ("shift has no enclosing reset", 7, "shift"))

    def test_nearer_prompt_of_another_id(self):
        rows = ret(reset(reset(shift([(O.POP, 1), (O.CONST, 1)], pid=7), pid=3), pid=7))
        with self.assertRaisesRegex(RuntimeError, "^handle\\(SHIFT\\) consumed before reaching prompt$"):
            run(rows)

    def test_prompt_ids_out_of_range(self):
        for op in ("PUSH_PROMPT", "PUSH_SHIFT"):
            for pid in (-1, 0xFFFFFFFF, 1 << 40):
                with self.subTest(op=op, pid=pid):
                    rows = ret(reset(shift([(O.POP, 1), (O.CONST, 1)], pid=0)))
                    rows = [(O[op], pid) if r[0] == O[op] else r for r in rows]
                    with self.assertRaisesRegex(OverflowError, "^%s: prompt id" % op):
                        run(rows)
        with self.assertRaises(TypeError):
            run(ret(reset([(O.CONST, 1)], pid="x")))

    def test_largest_prompt_id(self):
        pid = 0xFFFFFFFE
        self.assertEqual(run(ret(reset([(O.CONST, 1), *shift([(O.POP, 1), (O.CONST, 2)], pid=pid)], pid=pid))), 2)

    def test_messages(self):
        cases = [
            ("CAPTURE_CC outside", [(O.CAPTURE_CC, 0)], RuntimeError, "CAPTURE_CC: no CC block on dynamic chain"),
            ("CAPTURE_CC underrun", [(O.PUSH_CC, None), (O.CAPTURE_CC, 1), (O.POP_CC, None)], RuntimeError,
             "CAPTURE_CC pop underrun"),
        ]
        for name, rows, exc, message in cases:
            with self.subTest(name):
                with self.assertRaises(exc) as cm:
                    run(ret(rows))
                self.assertEqual(str(cm.exception), message)

    def test_generator_boundary(self):
        body = code([*shift([(O.POP, 1), (O.CONST, 1)], pid=5), (O.YIELD, 1), (O.RETURN_CONST, None)], name="g")
        gen_fn = lib.Expression(body, namespace())
        # The generator's body runs on a span above its generator node, which
        # no shift can capture past.
        g = gen_fn()

        async def consume():
            async for _ in g:
                pass

        with self.assertRaises(QelvaniPromptUnreachable) as cm:
            asyncio.run(consume())
        self.assertEqual(cm.exception.args, ("shift cannot capture across a generator boundary", None, "shift",
                                             "generator"))
        self.assertEqual(cm.exception.prompt_id, 5)


class TypesTest(unittest.TestCase):
    def test_host_calls_and_repr(self):
        box = []
        keep = [(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)]
        run(ret(reset([(O.CONST, 1), *shift([K_STORE, *keep, (O.CONST, 2)])])), S)
        run(ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, *keep, (O.CONST, 3), (O.POP_CC, None)]), S)
        dk, k = box
        self.assertIs(type(dk), lib.DelimitedContinuation)
        self.assertIs(type(k), lib.Continuation)
        self.assertRegex(repr(dk), "^<DelimitedContinuation at 0x[0-9a-f]+>$")
        self.assertRegex(repr(k), "^<Continuation at 0x[0-9a-f]+>$")
        with self.assertRaisesRegex(TypeError, "^DelimitedContinuation cannot be called from Python$"):
            dk(1)
        # The context that captured k has finished.
        with self.assertRaisesRegex(RuntimeError, "^continuation target context is no longer alive$") as cm:
            k(1)
        for t in (lib.Continuation, lib.DelimitedContinuation):
            with self.assertRaises(TypeError):
                t()
            with self.assertRaises(TypeError):
                type("Sub", (t,), {})

    def test_host_call_while_the_context_runs_raises_the_apply_request(self):
        seen = []

        def host(k, *args, **kwargs):
            try:
                k(*args, **kwargs)
            except lib.QelvaniContinuationApply as exc:
                seen.append((exc.target, exc.continuation is k, exc.args))
                raise
        rows = ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, (O.CONST, host), K, (O.CONST, "v"), (O.CALL, 2),
                    (O.POP_CC, None)])
        self.assertEqual(run(rows, S), "v")
        self.assertEqual(seen[0][1:], (True, ("v",)))
        self.assertIs(type(seen[0][0]), lib.EvaluatorToken)

    def test_continuation_of_a_finished_context_from_compiled_code(self):
        box = []
        run(ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, (O.CONST, box.append), K, (O.CALL, 1),
                 (O.POP_CC, None)]), S)
        with self.assertRaisesRegex(lib.QelvaniContinuationDead, "^continuation target context is no longer alive$"):
            run(ret([(O.CONST, box[0]), (O.CONST, 1), (O.CALL, 1)]))


def snapshot_kinds():
    """The kinds and data of the running context's chain, top first."""
    ctx = lib.Domain.current_domain().get_contexts()[0]
    return [(node["kind"], node["data"]) for node in ctx.snapshot()["dynnodes"]]


def recursion(name, leaf):
    """A function `name` of m that calls itself down to m = 0, where it runs
    `leaf` (its slot 2 is free for a k) and returns that value through every
    frame."""
    lt, sub = int(lib.Compare.LT) | 0x20, lib.Operand.SUBTRACT
    rows = [(O.CHECK_COMPARE_FAST, (lt, 0, 1, "recur")), *leaf, (O.RETURN, 1), (O.LABEL, "recur"),
            (O.FAST_OPERAND_CONST, (sub, 0, 1, 0)), (O.CALL_FAST, (1, 1, 0, 0)), (O.RETURN, 1)]
    return lib.FunctionSpec(name, lib.FormalsSpec(("m",)),
                            code(rows, spec(local=("m", name, "k")), name=name))(None, namespace())


class InvocationTest(unittest.TestCase):
    def test_chains_seen_by_snapshots(self):
        seen = []
        probe = [(O.CONST, lambda: seen.append(snapshot_kinds())), (O.CALL, 0), (O.POP, 1)]
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, *probe, *call_k(1), *call_k(2), ADD]), *probe, ADD]))
        self.assertEqual(run(rows, S), 23)
        shift_body, in_place, cloned = ([kind for kind, _ in chain] for chain in seen)
        self.assertEqual(shift_body, ["SHIFT", "PROMPT", "FRAME"])
        # The first call re-links in place: the reset body runs on under an
        # invocation prompt, above the marker that holds the shift's slice.
        self.assertEqual(in_place, ["PROMPT", "DELIM", "PROMPT", "FRAME"])
        self.assertEqual(seen[1][1][1]["mode"], 3)
        # The second call runs a copy above a delimited-return marker.
        self.assertEqual(cloned, ["PROMPT", "FRAME", "DELIM", "SHIFT", "PROMPT", "FRAME"])
        self.assertEqual(seen[2][2][1]["mode"], 2)
        self.assertEqual(set(seen[0][0][1]), {"prompt_node_id"})
        self.assertEqual(seen[0][1][1], {"prompt_id": 1})

    def test_request_from_another_context_unwinds_it(self):
        log = Log()

        def other(k):
            # Another context calls k: it is unwound (its finally runs) and
            # the request reaches the context that owns k.
            return run(ret(fin([(O.CONST, k), (O.CONST, "via other"), (O.CALL, 1)],
                               [(O.CONST, log.host("other finally")), (O.CALL, 0), (O.POP, 1)])))
        rows = ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, (O.CONST, other), K, (O.CALL, 1),
                    (O.CONST, "not reached"), ADD, (O.POP_CC, None)])
        self.assertEqual((run(rows, S), log), ("via other", ["other finally"]))

    def test_undelimited_reentry_into_a_copy_of_a_delimited_continuation(self):
        # The reset body takes a call/cc continuation when its shift's k
        # resumes it with 2, which the second call of k does on a copy; k is
        # called directly from the shift body or from a function h. After
        # the reset ended, the call/cc continuation is called with 7 twice:
        # each time the copy runs on inside the call of k that made it, whose
        # result becomes 107, and the reset ends again with 101 + 107.
        SS = spec(local=("k", "cc", "v"))
        box, passes = [], []

        def keep(v, cc):
            if v == 2 and not box:
                box.append(cc)
            return v

        def again():
            passes.append(None)
            return len(passes) < 3
        h = function([(O.FAST, 0), (O.CONST, 2), (O.CALL, 1), (O.RETURN, 1)], params=("k",), name="h")
        body = [(O.FAST_STORE, 2), (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 1), (O.CONST, keep),
                (O.FAST, 2), (O.FAST, 1), (O.CALL, 2), (O.POP_CC, None), (O.CONST, 100), ADD]
        second_calls = {"from the shift body": call_k(2), "from a function": [(O.CONST, h), K, (O.CALL, 1)]}
        for name, second in second_calls.items():
            with self.subTest(name):
                box.clear()
                passes.clear()
                rows = ret([*reset([*shift([K_STORE, *call_k(1), *second, ADD]), *body]), (O.CONST, again),
                            (O.CALL, 0), (O.JUMP_FALSE, "out"), (O.POP, 1), (O.CONST, lambda: box[0]), (O.CALL, 0),
                            (O.CONST, 7), (O.CALL, 1), (O.LABEL, "out")])
                self.assertEqual(run(rows, SS), 208)
                self.assertEqual(len(passes), 3)

    def test_traceback_through_a_reentered_frame(self):
        def check(v):
            if v == 2:
                raise ValueError("second")
            return v
        # inner's frame is copied for the second call of k, which fails in it.
        body = [(O.CONST, check), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), (O.CALL, 1), (O.RETURN, 1)]
        inner = lib.FunctionSpec("inner", lib.FormalsSpec(()), code(body, spec(local=("k",)), name="inner",
                                                                    filename="inner.q"))(None, namespace())
        rows = ret(reset([(O.CONST, inner), (O.CALL, 0)]))
        try:
            run(rows, S, name="outer", filename="outer.q")
        except ValueError as exc:
            error = exc
        self.assertEqual(str(error), "second")
        records = error.__qelvani_dynchain__
        self.assertEqual([(r["name"], r["filename"], r["crossed"]) for r in records],
                         [("inner", "inner.q", True), ("outer", "outer.q", True)])
        names = []
        tb = error.__traceback__
        while tb:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        # The synthetic frames come outermost first, as host frames do.
        self.assertLess(names.index("outer"), names.index("inner"))

    def test_reentry_beyond_the_recursion_limit(self):
        # k holds the 151 frames of a recursion under its prompt. Re-entered
        # from the top it fits the frame limit of 200; from 100 frames deep
        # it does not, and fails with RecursionError before anything moved,
        # so the try around the call catches it in place.
        box = []
        cap = recursion("cap", shift([(O.FAST_STORE, 2), (O.CONST, box.append), (O.FAST, 2), (O.CALL, 1), (O.POP, 1),
                                (O.CONST, "escaped")]))
        get_k = [(O.CONST, lambda: box[0]), (O.CALL, 0)]
        deep = recursion("deep", [(O.PUSH_TRY, "h"), *get_k, (O.CONST, "deep"), (O.CALL, 1), (O.CLEAR_TRY, None),
                            (O.JUMP, "e"), (O.LABEL, "h"), (O.CONST, lambda: type(sys.exception()).__name__),
                            (O.CALL, 0), (O.LABEL, "e"), (O.POP_TRY, None)])
        rows = ret([*reset([(O.CONST, cap), (O.CONST, 150), (O.CALL, 1)]), *get_k, (O.CONST, "shallow"),
                    (O.CALL, 1), (O.CONST, deep), (O.CONST, 100), (O.CALL, 1), (O.BUILD_LIST, 3)])
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(200)
        try:
            self.assertEqual(run(rows), ["escaped", "shallow", "RecursionError"])
        finally:
            sys.setrecursionlimit(old)

    def test_delimited_continuation_outlives_its_context(self):
        # k escapes a reset whose context then finishes. Later drives call
        # it: each call runs its own copy of the captured computation under
        # the caller, directly or from inside a reset of the caller's; an
        # undelimited continuation of a finished context stays refused.
        box, log = [], Log()
        keep = [(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)]
        run(ret(reset([(O.CONST, 10), *shift([K_STORE, *keep, (O.CONST, 0)]),
                       (O.CONST, log.host("resumed")), (O.CALL, 0), (O.POP, 1), ADD])), S)
        run(ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, *keep, (O.CONST, 3), (O.POP_CC, None)]), S)
        dk, k = box
        self.assertEqual(run(ret([(O.CONST, dk), (O.CONST, 1), (O.CALL, 1), (O.CONST, dk), (O.CONST, 2),
                                  (O.CALL, 1), ADD])), 23)
        self.assertEqual(run(ret([(O.CONST, 100), *reset([(O.CONST, dk), (O.CONST, 5), (O.CALL, 1)], pid=2),
                                  ADD])), 115)
        self.assertEqual(log, ["resumed"] * 3)
        with self.assertRaisesRegex(lib.QelvaniContinuationDead, "^continuation target context is no longer alive$"):
            run(ret([(O.CONST, k), (O.CONST, 1), (O.CALL, 1)]))

    def test_outliving_continuation_beyond_the_recursion_limit(self):
        # k holds the 151 frames of a recursion. Called by a later drive
        # under a limit of 100 it fails with RecursionError before anything
        # moved (the try around the call catches it in the caller's frame);
        # under the old limit the same k runs again.
        box = []
        cap = recursion("cap", shift([(O.FAST_STORE, 2), (O.CONST, box.append), (O.FAST, 2), (O.CALL, 1),
                                      (O.POP, 1), (O.CONST, "escaped")]))
        self.assertEqual(run(ret(reset([(O.CONST, cap), (O.CONST, 150), (O.CALL, 1)]))), "escaped")
        [k] = box
        message = lambda: "%s: %s" % (type(sys.exception()).__name__, sys.exception())  # noqa: E731
        rows = ret([(O.PUSH_TRY, "h"), (O.CONST, k), (O.CONST, "again"), (O.CALL, 1), (O.CLEAR_TRY, None),
                    (O.JUMP, "e"), (O.LABEL, "h"), (O.CONST, message), (O.CALL, 0), (O.LABEL, "e"),
                    (O.POP_TRY, None)])
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(100)
        try:
            self.assertEqual(run(rows), "RecursionError: maximum recursion depth exceeded")
        finally:
            sys.setrecursionlimit(old)
        self.assertEqual(run(rows), "again")

    def test_continuation_captured_on_another_thread(self):
        import threading
        box = []
        keep = [(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)]
        t = threading.Thread(target=run, args=(ret(reset([(O.CONST, 10), *shift([K_STORE, *keep, (O.CONST, 0)]),
                                                          ADD])), S))
        t.start()
        t.join()
        with self.assertRaisesRegex(RuntimeError, "^continuation was captured in another thread's context$"):
            run(ret([(O.CONST, box[0]), (O.CONST, 1), (O.CALL, 1)]))


class SpansTest(unittest.TestCase):
    def test_reset_and_shift_inside_a_generator_body(self):
        rows = reset([(O.CONST, 10), *shift([K_STORE, *call_k(1), (O.YIELD, 1), (O.POP, 1), *call_k(2)]), ADD,
                      (O.YIELD, 1), (O.POP, 1), (O.CONST, "r")])
        g = lib.Expression(code([*rows, (O.YIELD, 1), (O.RETURN_CONST, None)], S, name="g"), namespace(S))

        async def consume():
            return [x async for x in g()]
        # k(1) resumes the body, which yields 11 and hands "r" back to the
        # shift body; k(2) yields 12; the reset's value "r" is yielded last.
        self.assertEqual(asyncio.run(consume()), [11, "r", 12, "r"])

    def test_generator_with_continuations_under_a_compiled_for_each(self):
        rows = reset([(O.CONST, 10), *shift([K_STORE, *call_k(1), (O.YIELD, 1), (O.POP, 1), *call_k(2)]), ADD,
                      (O.YIELD, 1), (O.POP, 1), (O.CONST, "r")])
        g = lib.Expression(code([*rows, (O.YIELD, 1), (O.RETURN_CONST, None)], S, name="g"), namespace(S))
        consumer = spec(local=("x", "acc", "g"))

        def loop(body=()):
            return [(O.FAST, 2), (O.CALL, 0), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (0, "end")),
                    (O.FAST, 0), (O.FAST_LIST_APPEND, 1), *body, (O.CONTINUE, 0), (O.LABEL, "end"),
                    (O.POP_FOREACH, None), (O.POP, 1)]
        start = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1)]
        # Each step splices the generator's span, with its prompts and
        # copies, onto the loop's chain.
        self.assertEqual(run([*start, *loop(), (O.FAST, 1), (O.RETURN, 1)], consumer, g=g), [11, "r", 12, "r"])
        # A shift in the loop body escapes the consumer's own reset, leaving
        # the loop while the generator is parked.
        escape = shift([(O.POP, 1), (O.CONST, "escaped")], pid=2) + [(O.POP, 1)]
        rows = [*start, *reset([*loop(escape), (O.CONST, "done")], pid=2), (O.FAST, 1), (O.BUILD_LIST, 2),
                (O.RETURN, 1)]
        self.assertEqual(run(rows, consumer, g=g), ["escaped", [11]])

    def test_awaits_on_both_sides_of_an_invocation(self):
        async def later(v):
            await asyncio.sleep(0)
            return v
        awaited = lambda v: [(O.CONST, later), (O.CONST, v), (O.CALL, 1)]
        rows = ret(reset([(O.CONST, 10), *shift([K_STORE, *awaited(5), (O.FAST_STORE, 1), K, (O.FAST, 1),
                                                 (O.CALL, 1), *awaited(100), ADD]), *awaited(1), ADD, ADD]))
        self.assertEqual(asyncio.run(expression(rows, S)()), 116)


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_loops_stay_flat(self):
        cases = {
            "zero calls": ret(reset([(O.CONST, 10), *shift([(O.POP, 1), (O.CONST, 7)]), ADD])),
            "two calls": ret(reset([(O.CONST, 10), *shift([K_STORE, *call_k(1), *call_k(2), ADD]), ADD])),
            "call/cc": ret([(O.CONST, 1), (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.CONST, 2), (O.CALL, 1),
                            (O.POP_CC, None), ADD]),
            "request from another context": ret([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE,
                                                 (O.CONST, lambda k: run(ret([(O.CONST, k), (O.CONST, "v"),
                                                                              (O.CALL, 1)]))),
                                                 K, (O.CALL, 1), (O.POP_CC, None)]),
        }
        for name, rows in cases.items():
            with self.subTest(name):
                expr = expression(rows, S)
                self.assertNoLeak(lambda: drive(expr()), repeat=2000)

    def test_cycles_through_continuations_are_collected(self):
        class Marker:
            pass

        def make():
            m = Marker()
            box = [m]
            rows = ret(reset([(O.CONST, 10), *shift([K_STORE, (O.FAST, 1), K, (O.CALL, 1), (O.POP, 1),
                                                     (O.CONST, 0)]), ADD]))
            # The namespace holds k, and k's captured frame holds the namespace.
            run(rows, S, n=box.append)
            return weakref.ref(m), box

        ref, box = make()
        del box
        gc.collect()
        self.assertIsNone(ref())


if __name__ == "__main__":
    unittest.main()
