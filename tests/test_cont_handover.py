"""Producers written with shift and reset whose consumer calls each
continuation for the last time: the end of every shift body inside a resumed
copy hands the copy's nodes to the new continuation, and its last call lands
those very nodes again. Every producer runs twice, with the consumer taking
k out of its slot for the call and with k left there (each call then lands a
copy), and both runs must agree on values, on the chains that snapshots
report and on the depths that the frame limit counts.
"""

import asyncio
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, function, run, spec
from tests.support import LeakCheck
from tests.test_continuations import fin

LT = int(lib.Compare.LT)
# The comparison against a constant operand.
LT_CONST = LT | 0x20
ADD_OP, SUB_OP, MOD_OP = lib.Operand.ADD, lib.Operand.SUBTRACT, lib.Operand.MODULO
# The producer's counter and limit, the consumer's call count and value (the
# continuation the reset handed out), and the host callables.
P = spec(local=("i", "lim", "calls", "v", "probe", "relay", "deep"))
I, LIM, CALLS, V, PROBE, RELAY, DEEP = range(7)

# A shift whose body hands k itself out of the reset; a call of k resumes it
# with None, which is dropped.
SHIFT_OUT = [(O.PUSH_SHIFT, 1), (O.POP_SHIFT, None), (O.POP, 1)]


def recursion(leaf):
    """r(m): calls itself down to m = 0, where it runs leaf (which leaves the
    value r returns)."""
    rows = [(O.CHECK_COMPARE_FAST, (LT_CONST, 0, 1, "recur")), *leaf, (O.RETURN, 1), (O.LABEL, "recur"),
            (O.FAST_OPERAND_CONST, (SUB_OP, 0, 1, 0)), (O.CALL_FAST, (1, 1)), (O.RETURN, 1)]
    return function(rows, params=("m",), local=("r",), name="r")


def in_frames(count):
    """The shift runs in a recursion `count` frames deep, called from the
    reset body: those frames lie between the shift and its prompt."""
    f = recursion([*SHIFT_OUT, (O.CONST, None)])
    return lambda probe: [*probe, (O.CONST, f), (O.CONST, count), (O.CALL, 1), (O.POP, 1)]


SHAPES = {
    "plain": lambda probe: [*probe, *SHIFT_OUT],
    "nested loops": lambda probe: [(O.PUSH_LOOP, None), (O.PUSH_LOOP, None), *probe, *SHIFT_OUT, (O.BREAK, 0),
                                   (O.POP_LOOP, None), (O.BREAK, 0), (O.POP_LOOP, None)],
    "one frame between": in_frames(1),
    "twenty frames between": in_frames(20),
}


def producer_rows(shape, take, consumer="direct", before=(), wrap=None):
    """A reset body handing out a continuation for each i < lim, under
    `shape`, then 0; the consumer calls each continuation until 0 comes:
    directly, from a relay function one frame deeper, or each way in turn,
    so that the copy lands at another depth on every call. `before` runs in
    the reset body ahead of each shift; `wrap`, a host callable, gets the
    value of each call of k. The value is the number of calls."""
    probe = [(O.FAST, PROBE), (O.CALL, 0), (O.POP, 1)]
    loop = [(O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (LT, I, LIM, "p_end")), *before, *shape(probe),
            (O.FAST_INPLACE_CONST, (ADD_OP, I, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "p_end"), (O.POP_LOOP, None),
            (O.POP, 1)]
    load_k = (O.FAST_TAKE if take else O.FAST, V)
    direct = [load_k, (O.CONST, None), (O.CALL, 1)]
    relayed = [(O.FAST, RELAY), load_k, (O.CALL, 1)]
    call = {
        "direct": direct,
        "relay": relayed,
        # Direct first: the second landing, one frame deeper, must count
        # the nodes it moves from there.
        "alternating": [(O.FAST_OPERAND_CONST, (MOD_OP, CALLS, 2, 0)), (O.JUMP_FALSE, "even"), *relayed,
                        (O.JUMP, "called"), (O.LABEL, "even"), *direct, (O.LABEL, "called")],
    }[consumer]
    if wrap:
        call = [(O.CONST, wrap), *call, (O.CALL, 1)]
    consume = [(O.PUSH_LOOP, None), (O.FAST, V), (O.JUMP_FALSE, "c_end"), *call, (O.FAST_STORE, V),
               (O.FAST_INPLACE_CONST, (ADD_OP, CALLS, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "c_end"),
               (O.POP_LOOP, None), (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (CALLS, 0, 0, 0)), (O.FAST_STORE_CONST, (I, 0, 0, 0)), (O.PUSH_PROMPT, 1), *loop,
            (O.CONST, 0), (O.POP_PROMPT, None), (O.FAST_STORE, V), *consume, (O.FAST, CALLS), (O.RETURN, 1)]


def relay(take):
    """relay(k): calls k with None from one frame deeper, as k's only holder
    when the consumer took it."""
    return function([(O.FAST_TAKE if take else O.FAST, 0), (O.CONST, None), (O.CALL, 1), (O.RETURN, 1)],
                    params=("k",), name="relay")


# Snapshot data naming nodes by id: a moved node keeps an id that a copy of
# it does not.
ID_KEYS = {"prompt_node_id", "frame_node_id", "return_node_id", "active_node_id"}


def view_data(data):
    """A node's data without ids, a frame's code by its name (each run of a
    case assembles its own)."""
    return {k: (v.name if k == "code" and v is not None else v) for k, v in data.items() if k not in ID_KEYS}


def chain_view():
    """The running chain, top first: each node's kind, data and stack (a
    continuation shown by its type)."""
    ctx = lib.Domain.current_domain().get_contexts()[0]
    return [(node["kind"], view_data(node["data"]), node["stack"] and [type(x).__name__ for x in node["stack"]])
            for node in ctx.snapshot()["dynnodes"]]


def outcome(rows, **bindings):
    try:
        return ("value", run(rows, P, **bindings))
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc).__name__, str(exc))


class HandOverTest(unittest.TestCase):
    def test_producers_agree_both_ways(self):
        # The value, and the chain a probe sees before every shift.
        for shape_name, shape in SHAPES.items():
            for consumer in ("direct", "relay", "alternating"):
                with self.subTest(shape_name, consumer=consumer):
                    results = []
                    for take in (True, False):
                        views = []
                        got = run(producer_rows(shape, take, consumer), P, lim=9, relay=relay(take),
                                  probe=lambda: views.append(chain_view()))
                        results.append((got, views))
                    self.assertEqual(results[0][0], 9)
                    self.assertEqual(len(results[0][1]), 9)
                    self.assertEqual(results[0], results[1])

    def test_depths_after_landings(self):
        # Under a frame limit of 60, a recursion r deep runs in the reset
        # body ahead of every shift: it fails once the frames the landed
        # copy counts from (the consumer's, or one more through the relay)
        # and r reach the limit. Both ways fail alike at every r around it.
        old = sys.getrecursionlimit()
        for shape_name in ("plain", "one frame between", "twenty frames between"):
            for consumer in ("direct", "relay", "alternating"):
                kinds = set()
                for r in range(25, 60):
                    outcomes = []
                    for take in (True, False):
                        rows = producer_rows(SHAPES[shape_name], take, consumer,
                                             before=[(O.FAST, DEEP), (O.CONST, r), (O.CALL, 1), (O.POP, 1)])
                        sys.setrecursionlimit(60)
                        try:
                            outcomes.append(outcome(rows, lim=5, relay=relay(take), probe=lambda: None,
                                                    deep=recursion([(O.CONST, 0)])))
                        finally:
                            sys.setrecursionlimit(old)
                    with self.subTest(shape_name, consumer=consumer, r=r):
                        self.assertEqual(outcomes[0], outcomes[1])
                    kinds.add(outcomes[0][0])
                # The depths tried cross the limit.
                self.assertEqual(kinds, {"value", "raise"}, (shape_name, consumer))

    def test_last_call_while_a_transfer_waits(self):
        # The producer hands out its first continuation, whose call hands
        # out the second, from the nodes the first call landed. A finally
        # body that runs while a shift body's value leaves another reset
        # calls the second: its nodes land while that transfer waits, and
        # the third continuation comes back. The transfer then ends the
        # other reset with 7.
        for shape_name in ("plain", "twenty frames between"):
            outcomes = []
            for take in (True, False):
                load_k = (O.FAST_TAKE if take else O.FAST, V)
                calls = [(O.FAST_INPLACE_CONST, (ADD_OP, CALLS, 1, 0))]
                handler = [load_k, (O.CONST, None), (O.CALL, 1), (O.FAST_STORE, V), *calls]
                other = [(O.PUSH_PROMPT, 2), (O.CONST, 100),
                         *fin([(O.PUSH_SHIFT, 2), (O.POP, 1), (O.CONST, 7), (O.POP_SHIFT, None)], handler),
                         ADD, (O.POP_PROMPT, None)]
                rows = producer_rows(SHAPES[shape_name], take)
                head = rows[:rows.index((O.POP_PROMPT, None)) + 2]
                rows = [*head, load_k, (O.CONST, None), (O.CALL, 1), (O.FAST_STORE, V), *calls, *other,
                        (O.FAST, CALLS), (O.CONST, type), (O.FAST, V), (O.CALL, 1), (O.BUILD_LIST, 3),
                        (O.RETURN, 1)]
                views = []
                outcomes.append((outcome(rows, lim=5, probe=lambda: views.append(chain_view())), views))
            with self.subTest(shape_name):
                self.assertEqual(outcomes[0][0], ("value", [7, 2, lib.DelimitedContinuation]))
                self.assertEqual(len(outcomes[0][1]), 3)
                self.assertEqual(outcomes[0], outcomes[1])


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_producer_loops_stay_flat(self):
        for shape_name in ("plain", "one frame between", "twenty frames between"):
            for consumer in ("direct", "alternating"):
                with self.subTest(shape_name, consumer=consumer):
                    expr = expression(producer_rows(SHAPES[shape_name], True, consumer), P, lim=100,
                                      relay=relay(True), probe=lambda: None)
                    self.assertEqual(drive(expr()), 100)
                    self.assertNoLeak(lambda: drive(expr()), repeat=1000)

    def test_consumer_suspending_after_each_call_stays_flat(self):
        # The consumer awaits between a last call and the next one: each
        # drive ends after a continuation was spent.
        async def pause(v):
            await asyncio.sleep(0)
            return v

        rows = producer_rows(SHAPES["plain"], True, wrap=pause)
        expr = expression(rows, P, lim=20, probe=lambda: None)
        self.assertEqual(asyncio.run(expr()), 20)
        self.assertNoLeak(lambda: asyncio.run(expr()), repeat=200)


if __name__ == "__main__":
    unittest.main()
