"""A compiled generator between two steps of a compiled for-each.

After a yield to a compiled for-each, the generator's span stays spliced on
the loop's node until the loop's next step resumes it there. Anything else
that reaches the generator in between (a host step, a close, another loop
over it, the loop's own end, the collector) must find it exactly as a
generator parked at that yield: these tests step, close, abandon and drop
generators from inside such a loop's body and check what every side sees.
"""

import asyncio
import gc
import os
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace
from tests.support import LeakCheck
from tests.test_generators import LOOP_SPEC, NOTE, Notes, Sentinel, agen, fin, for_each, run_rows, yields

CALL_NOTE = [(O.CALL_VAR, ("note", 0)), (O.POP, 1)]
# (for x g (when (= x 1) (break x))): the loop is left after its first item.
FIRST_ITEM = [(O.VAR, "g"), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
              (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]


def fast_loop(body=()):
    """A compiled loop storing each item of g in a fast slot (x), appending
    it to acc after `body`; the step is the one the loop's continue runs."""
    x, acc, g = range(3)
    return [(O.BUILD_LIST, 0), (O.FAST_STORE, acc), (O.FAST, g), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "end")), *body, (O.FAST, x), (O.FAST_LIST_APPEND, acc),
            (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1),
            (O.FAST, acc), (O.RETURN, 1)]


LOOPS = {"store var": lambda body: for_each([(O.VAR, "g")], body),
         "push": lambda body: for_each([(O.VAR, "g")], body, step="push"),
         "store fast": fast_loop}


class HostReachesTest(unittest.TestCase):
    def test_host_steps_between_compiled_steps(self):
        # Each pass of the loop's body takes one item through the host's
        # iterator: the two consumers share the items in turn.
        for label, loop in LOOPS.items():
            with self.subTest(label):
                g = agen(yields(1, 2, 3, 4, 5))
                it = iter(g)
                host = []
                note = lambda: host.append(next(it, "end"))  # noqa: E731
                self.assertEqual(run_rows(loop(CALL_NOTE), g=g, note=note), [1, 3, 5])
                self.assertEqual(host, [2, 4, "end"])

    def test_close_between_steps_ends_the_loop(self):
        # The body closes the generator through its aclose awaitable: its
        # finally runs once, there, and the loop's next step finds the end.
        for label, loop in LOOPS.items():
            with self.subTest(label):
                n = Notes()
                g = agen(fin([*yields(1, 2, 3)[:-1], (O.CONST, None)], NOTE) + [(O.RETURN_CONST, None)],
                         note=n.note)

                def close():
                    with self.assertRaises(StopIteration):
                        g.aclose().send(None)
                    self.assertEqual(n.calls, 1)
                self.assertEqual(run_rows(loop(CALL_NOTE), g=g, note=close), [1])
                self.assertEqual(n.calls, 1)
                self.assertEqual(list(g), [])

    def test_another_loop_over_the_generator_inside_the_body(self):
        # The body runs a second compiled loop over the same generator that
        # takes one item and leaves: the outer loop goes on after it.
        inner = [(O.VAR, "g"), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("seen", "ie")),
                 (O.VAR, "seen"), (O.VAR_LIST_APPEND, "acc"), (O.BREAK, 0), (O.LABEL, "ie"),
                 (O.POP_FOREACH, None), (O.POP, 1)]
        g = agen(yields(1, 2, 3, 4, 5))
        self.assertEqual(run_rows(for_each([(O.VAR, "g")], inner), g=g), [2, 1, 4, 3, 5])

    def test_break_then_another_loop_goes_on(self):
        # Leaving the loop leaves the generator at its yield: a later loop,
        # compiled or host, continues from there and the finally runs once.
        n = Notes()
        g = agen(fin([*yields(1, 2, 3)[:-1], (O.CONST, None)], NOTE) + [(O.RETURN_CONST, None)],
                 note=n.note)
        self.assertEqual(run_rows(FIRST_ITEM, g=g), 1)
        self.assertEqual(run_rows(FIRST_ITEM, g=g), 2)
        self.assertEqual(n.calls, 0)
        self.assertEqual(list(g), [3])
        self.assertEqual(n.calls, 1)

    def test_failure_in_the_body_leaves_the_generator_parked(self):
        # The body's KeyError unwinds the loop; the generator is dropped
        # afterwards and closes at its yield, running its finally once.
        for label, loop in LOOPS.items():
            with self.subTest(label):
                n = Notes()
                s = Sentinel()
                g = agen(fin([*yields(1, 2)[:-1], (O.CONST, None)], NOTE) + [(O.RETURN_CONST, None)],
                         note=n.note, s=s)
                ref = weakref.ref(s)
                del s

                def fail():
                    raise KeyError("body")
                with self.assertRaises(KeyError):
                    run_rows(loop(CALL_NOTE), g=g, note=fail)
                self.assertEqual(n.calls, 0)
                del g
                self.assertIsNone(ref())
                self.assertEqual(n.calls, 1)

    def test_references_come_back_after_the_loop(self):
        # However the loop is left, only the caller's references to the
        # generator remain.
        for label, rows, note in (
                ("end", fast_loop(CALL_NOTE), None),
                ("break", FIRST_ITEM, None),
                ("failure", fast_loop(CALL_NOTE), "fail")):
            with self.subTest(label):
                g = agen(yields(1, 2, 3))
                base = sys.getrefcount(g)

                def probe():
                    if note == "fail":
                        raise KeyError("body")
                try:
                    run_rows(rows, g=g, note=probe)
                except KeyError:
                    pass
                self.assertEqual(sys.getrefcount(g), base)


class YieldValueTest(unittest.TestCase):
    def test_a_resumed_yield_evaluates_to_none(self):
        # The body yields 1, then yields what that yield evaluated to, drops
        # the value of the second and yields 2: a loop sends nothing, so the
        # second item is None whether the value is used or dropped.
        body = [(O.YIELD_CONST, 1), (O.YIELD, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                (O.VAR, "x"), (O.RETURN, 1)]
        for label, loop in LOOPS.items():
            with self.subTest(label):
                self.assertEqual(run_rows(loop([]), g=agen(body, x="end")), [1, None, 2])


class SuspendedConsumerTest(unittest.TestCase):
    def test_host_step_while_the_consumer_waits(self):
        # The loop's body suspends its drive; while the consumer waits, the
        # host takes an item; the consumer resumes and its next step goes on
        # after that item.
        g = agen(yields(1, 2, 3, 4))
        c = lib.Expression(code(fast_loop([(O.AWAIT, 0), (O.POP, 1)]), LOOP_SPEC),
                           namespace(LOOP_SPEC, g=g))()
        self.assertIsNone(c.send(None))
        self.assertEqual(next(iter(g)), 2)
        self.assertIsNone(c.send(None))
        self.assertIsNone(c.send(None))
        with self.assertRaises(StopIteration) as cm:
            c.send(None)
        self.assertEqual(cm.exception.value, [1, 3, 4])

    def test_cycle_through_a_waiting_consumer_is_collected(self):
        # The consumer waits inside its loop's body; the generator's
        # namespace refers back to the consumer. Dropping both leaves a cycle
        # the collector frees, closing the generator at its yield.
        n = Notes()
        s = Sentinel()
        box = []
        g = agen(fin([*yields(1, 2)[:-1], (O.CONST, None)], NOTE) + [(O.RETURN_CONST, None)],
                 note=n.note, box=box, s=s)
        c = lib.Expression(code(fast_loop([(O.AWAIT, 0), (O.POP, 1)]), LOOP_SPEC),
                           namespace(LOOP_SPEC, g=g))()
        self.assertIsNone(c.send(None))
        box.append(c)
        ref = weakref.ref(s)
        del s, g, c, box
        gc.collect()
        self.assertIsNone(ref())
        self.assertEqual(n.calls, 1)

    def test_tasks_interleave_loops_over_their_own_generators(self):
        sleep0 = lambda: asyncio.sleep(0)  # noqa: E731
        body = [(O.CALL_VAR, ("note", 0)), (O.AWAIT, 1), (O.POP, 1)]

        def consumer(items):
            return lib.Expression(code(fast_loop(body), LOOP_SPEC),
                                  namespace(LOOP_SPEC, g=agen(yields(*items)), note=sleep0))()

        async def main():
            return await asyncio.gather(consumer([1, 2, 3]), consumer([4, 5]))
        self.assertEqual(asyncio.run(main()), [[1, 2, 3], [4, 5]])


class LingeringStoreTest(unittest.TestCase):
    """The item of a yield that leaves the span on the loop is stored into the
    consumer's fast slot by the yield itself: a plain slot takes it in place,
    a slot bound to a cell through the cell, and the slot's old value goes
    as its last reference does."""

    def test_store_into_a_slot_bound_to_a_cell(self):
        # x is bound to a Ref: every item goes into the cell, which holds the
        # last one afterwards, and the loop reads each through the slot.
        cell = lib.Ref("x")
        ns = namespace(LOOP_SPEC, g=agen(yields(1, 2, 3)))
        ns.bind("x", cell)
        result = drive(lib.Expression(code(fast_loop(), LOOP_SPEC), ns)())
        self.assertEqual(result, [1, 2, 3])
        self.assertEqual(cell.deref(), 3)

    def test_old_item_goes_when_the_next_is_stored(self):
        # Each item is a fresh object only the slot holds once the body has
        # seen it: it goes at the next store, before the body sees the next
        # item; the last goes with the slot. Shared items stay alive.
        x, _, g, _, note = range(5)
        rows = [(O.FAST, g), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (x, "end")),
                (O.FAST, x), (O.CALL_FAST, (note, 1, 0, 0)), (O.POP, 1), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.RETURN_CONST, None)]
        make_rows = [(O.CALL_VAR, ("make", 0)), (O.YIELD, 1), (O.POP, 1)] * 4 + [(O.RETURN_CONST, None)]
        for label, keep in (("released", False), ("shared", True)):
            with self.subTest(label):
                kept, refs, alive = [], [], []

                def make():
                    item = Sentinel()
                    if keep:
                        kept.append(item)
                    return item

                def probe(item):
                    alive.append(sum(r() is not None for r in refs))
                    refs.append(weakref.ref(item))
                run_rows(rows, g=agen(make_rows, make=make), note=probe)
                self.assertEqual(alive, [0, 1, 2, 3] if keep else [0, 0, 0, 0])
                self.assertEqual(sum(r() is not None for r in refs), 4 if keep else 0)


class LeakTest(LeakCheck, unittest.TestCase):
    def test_loops_in_each_step_form_leak_nothing(self):
        for label, loop in LOOPS.items():
            with self.subTest(label):
                rows = loop([])
                self.assertNoLeak(lambda: run_rows(rows, g=agen(yields(1, 2, 3))), repeat=2000)

    @unittest.skipIf(os.environ.get("PYTHONMALLOC") == "malloc", "the block counter needs the host's allocator")
    def test_resuming_a_spliced_span_keeps_the_block_count(self):
        # A generator of a thousand Nones under a loop whose body only calls
        # probe: every step after the first resumes the span where its yield
        # left it, and the blocks the process holds stay where they were
        # (probe's own readings aside) however many steps are taken.
        x, _, g, _, note = range(5)
        rows = [(O.FAST, g), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (x, "end")),
                (O.CALL_FAST, (note, 0, 0, 0)), (O.POP, 1), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.RETURN_CONST, None)]
        gen_rows = [(O.YIELD_CONST, None), (O.POP, 1)] * 1000 + [(O.RETURN_CONST, None)]
        seen_blocks = []

        def probe():
            if len(seen_blocks) < 2:
                seen_blocks.append(sys.getallocatedblocks())
            else:
                seen_blocks[1] = max(seen_blocks[1], sys.getallocatedblocks())
        run_rows(rows, g=agen(gen_rows), note=probe)
        self.assertLess(seen_blocks[1] - seen_blocks[0], 10)


if __name__ == "__main__":
    unittest.main()
