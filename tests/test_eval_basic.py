"""The stack, constant, pair and control opcodes, run through Expression and
Coroutine: results and errors, loops, the end barrier, recursion at the
frame-depth limit, code without cache slots, and the flat C stack of the
threaded chain."""

import sys
import traceback
import unittest

import qelvani.lib as lib
from tests.qelasm import (ADD, EQ, LT, O, code, drive, namespace, run, run_both,
                          spec)
from tests.support import LeakCheck, run_python

NIL = lib.nil
BNIL = lib.bracket_nil


def cons(*items):
    """A chain of plain pairs: the last item is the final tail."""
    result = items[-1]
    for item in reversed(items[:-1]):
        result = lib.pair(item, result)
    return result


def lst(*items):
    return cons(*items, NIL)


def returning(*rows, n=1):
    return [*rows, (O.RETURN, n)]


class StackAndConstantTest(unittest.TestCase):
    def test_results(self):
        cases = [
            ("noop", [(O.NOOP, None), (O.RETURN_CONST, 7)], 7),
            ("const", returning((O.CONST, "x")), "x"),
            ("const2 order", returning((O.CONST2, (1, 2)), n=2), (1, 2)),
            ("const3 order", returning((O.CONST3, ("a", "b", "c")), n=3), ("a", "b", "c")),
            ("const4 order", returning((O.CONST4, (1, 2, 3, 4)), n=4), (1, 2, 3, 4)),
            ("dup 1", returning((O.CONST, 5), (O.DUP, 1), n=2), (5, 5)),
            ("dup 2", returning((O.CONST2, (1, 2)), (O.DUP, 2), n=4), (1, 2, 1, 2)),
            ("dup 0", returning((O.CONST, 5), (O.DUP, 0), n=1), 5),
            ("pop 1", returning((O.CONST2, (1, 2)), (O.POP, 1)), 1),
            ("pop 2", returning((O.CONST3, (1, 2, 3)), (O.POP, 2)), 1),
            ("pop 0", returning((O.CONST2, (1, 2)), (O.POP, 0), n=2), (1, 2)),
            ("return 0", [(O.CONST, 5), (O.RETURN, 0)], None),
            ("return 3", returning((O.CONST3, (1, 2, 3)), n=3), (1, 2, 3)),
            ("return const", [(O.RETURN_CONST, (1, 2))], (1, 2)),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(rows), expected)

    def test_many_values_spill_past_the_inline_segment(self):
        # 40 pushes overflow a frame's inline segment several times; RETURN 40
        # must still hand the values back in push order.
        rows = [(O.CONST, i) for i in range(40)] + [(O.DUP, 20), (O.POP, 20), (O.RETURN, 40)]
        self.assertEqual(run(rows), tuple(range(40)))

    def test_segment_limit(self):
        # A segment holds at most 1024 values: a CONST4 that would make 1025
        # fails part way, and the drive's error is the stack's.
        fill = [(O.CONST, i) for i in range(1020)]
        self.assertEqual(run(fill + [(O.CONST4, (1, 2, 3, 4)), (O.RETURN, 1)]), 4)
        for extra in ([(O.CONST, 0), (O.CONST4, (1, 2, 3, 4))], [(O.DUP, 4)]):
            with self.subTest(extra=extra):
                with self.assertRaisesRegex(RuntimeError, "segment cannot grow over limit"):
                    run(fill + extra + [(O.RETURN, 1)])

    def test_constants_are_new_references(self):
        marker = object()
        before = sys.getrefcount(marker)
        c = code(returning((O.CONST, marker), (O.DUP, 1), (O.POP, 1)))
        for _ in range(100):
            self.assertIs(drive(lib.Expression(c, namespace())()), marker)
        self.assertEqual(sys.getrefcount(marker), before + 1)  # the pool's reference

    def test_underruns(self):
        cases = [
            ("pop 1", [(O.POP, 1), (O.RETURN_CONST, None)]),
            ("pop 2 of one", [(O.CONST, 1), (O.POP, 2), (O.RETURN_CONST, None)]),
            ("dup", [(O.DUP, 1), (O.RETURN_CONST, None)]),
            ("return 2 of one", [(O.CONST, 1), (O.RETURN, 2)]),
            ("return 1", [(O.RETURN, 1)]),
        ]
        for label, rows in cases:
            with self.subTest(label):
                with self.assertRaises(RuntimeError) as cm:
                    run(rows)
                self.assertIn("underrun", str(cm.exception))

    def test_return_underrun_message(self):
        with self.assertRaisesRegex(RuntimeError, r"^RETURN: stack underrun$"):
            run([(O.RETURN, 1)])


class PairTest(unittest.TestCase):
    def test_results(self):
        cases = [
            ("car", [(O.CONST, lst(1, 2)), (O.CAR, 1)], 1),
            ("car 2", [(O.CONST, lst(lst(7, 8), 2)), (O.CAR, 2)], 7),
            ("cdr", [(O.CONST, lst(1, 2)), (O.CDR, 1)], lst(2)),
            ("cdr 2", [(O.CONST, lst(1, 2)), (O.CDR, 2)], NIL),
            ("cons 1", [(O.CONST, 5), (O.CONS, 1)], lst(5)),
            ("cons 2", [(O.CONST2, (1, 2)), (O.CONS, 2)], cons(1, 2)),
            ("cons 3", [(O.CONST3, (1, 2, 3)), (O.CONS, 3)], cons(1, 2, 3)),
            ("cons 0", [(O.CONS, 0)], NIL),
            ("proper 2", [(O.CONST2, (1, 2)), (O.PROPER, 2)], lst(1, 2)),
            ("proper 0", [(O.PROPER, 0)], NIL),
            ("bracket cons 0", [(O.BRACKET_CONS, 0)], BNIL),
            ("bracket proper 0", [(O.BRACKET_PROPER, 0)], BNIL),
            ("splice", [(O.CONST3, (NIL, (1, 2), cons(3, 4))), (O.PAIR_SPLICE, 3)],
             lst(1, 2, 3, 4)),
            ("splice nils", [(O.CONST2, (NIL, BNIL)), (O.PAIR_SPLICE, 2)], NIL),
            ("splice 0", [(O.PAIR_SPLICE, 0)], NIL),
            ("splice iterables", [(O.CONST2, ([1], range(2, 4))), (O.PAIR_SPLICE, 2)],
             lst(1, 2, 3)),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                result = run(returning(*rows))
                self.assertEqual(result, expected)
                if expected is NIL or expected is BNIL:
                    self.assertIs(result, expected)

    def test_bracket_builders_make_bracket_pairs(self):
        cases = [
            (O.BRACKET_CONS, lib.bracket_pair(1, 2), "[1 . 2]"),
            (O.BRACKET_PROPER, lib.bracket_pair(1, lib.bracket_pair(2, BNIL)), "[1 2]"),
        ]
        for op, expected, printed in cases:
            with self.subTest(op.name):
                result = run(returning((O.CONST2, (1, 2)), (op, 2)))
                self.assertEqual(result, expected)
                self.assertEqual(lib.qel_repr(result), printed)
        tail = run(returning((O.CONST2, (1, 2)), (O.BRACKET_PROPER, 2), (O.CDR, 2)))
        self.assertIs(tail, BNIL)

    def test_splice_result_is_fresh_plain_pairs(self):
        source = lib.bracket_pair(1, BNIL)
        result = run(returning((O.CONST, source), (O.PAIR_SPLICE, 1)))
        self.assertEqual(type(result), lib.pair)
        self.assertIsNot(result, source)

    def test_walk_errors(self):
        cases = [
            ("car of int", [(O.CONST, lst(1, 2)), (O.CAR, 2)],
             "CAR at index 1 of 2 requires a non-nil pair, got int"),
            ("car of nil", [(O.CONST, NIL), (O.CAR, 1)],
             "CAR at index 0 of 1 requires a non-nil pair, got nil"),
            ("cdr of bracket nil", [(O.CONST, BNIL), (O.CDR, 1)],
             "CDR at index 0 of 1 requires a non-nil pair, got nil"),
            ("cdr past end", [(O.CONST, lst(1)), (O.CDR, 2)],
             "CDR at index 1 of 2 requires a non-nil pair, got nil"),
            ("cdr of str", [(O.CONST, "ab"), (O.CDR, 1)],
             "CDR at index 0 of 1 requires a non-nil pair, got str"),
        ]
        for label, rows, message in cases:
            with self.subTest(label):
                with self.assertRaises(TypeError) as cm:
                    run(returning(*rows))
                self.assertEqual(str(cm.exception), message)

    def test_zero_count_walks(self):
        for op, name in ((O.CAR, "CAR"), (O.CDR, "CDR")):
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as cm:
                    run(returning((O.CONST, lst(1)), (op, 0)))
                self.assertEqual(str(cm.exception),
                                 "%s invoked with invalid argument count: 0" % name)

    def test_splice_errors(self):
        def failing():
            yield 1
            raise KeyError("boom")

        ring = lst(1, 2)
        lib.make_recursive(ring)
        self.addCleanup(lib.break_recursive, ring)
        cases = [
            ("not iterable", 5, TypeError),
            ("failing iterator", failing(), KeyError),
            ("circular list", ring, ValueError),
        ]
        for label, value, exc in cases:
            with self.subTest(label):
                with self.assertRaises(exc):
                    run(returning((O.CONST, value), (O.PAIR_SPLICE, 1)))

    def test_pair_underruns(self):
        for op in (O.CONS, O.PROPER, O.BRACKET_CONS, O.PAIR_SPLICE):
            with self.subTest(op.name):
                with self.assertRaisesRegex(RuntimeError, "underrun"):
                    run(returning((O.CONST, 1), (op, 3)))

    def test_no_leaks(self):
        c = code(returning((O.CONST3, (NIL, (2, 3), lst(4))), (O.PAIR_SPLICE, 3),
                           (O.CONST, 0), (O.CONS, 2), (O.CDR, 1)))
        ns = namespace()
        fail = code(returning((O.CONST, lst(1)), (O.CAR, 2)))

        def once():
            drive(lib.Expression(c, ns)())
            try:
                drive(lib.Expression(fail, ns)())
            except TypeError:
                pass

        LeakCheck.assertNoLeak(self, once, repeat=2000)


class RaiseTest(unittest.TestCase):
    def test_raise_value(self):
        err = KeyError("k")
        cases = [
            ("instance", err, KeyError, "'k'"),
            ("class", ValueError, ValueError, ""),
            ("not an exception", 3, TypeError, "exceptions must derive from BaseException"),
            ("object class", object, TypeError, "exceptions must derive from BaseException"),
        ]
        for label, value, exc, message in cases:
            with self.subTest(label):
                with self.assertRaises(exc) as cm:
                    run([(O.CONST, value), (O.RAISE, 1)])
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(KeyError) as cm:
            run([(O.CONST, err), (O.RAISE, 1)])
        self.assertIs(cm.exception, err)

    def test_class_whose_construction_fails(self):
        class Bad(Exception):
            def __init__(self):
                raise OSError("no")

        with self.assertRaisesRegex(OSError, "no"):
            run([(O.CONST, Bad), (O.RAISE, 1)])

    def test_class_whose_construction_gives_no_exception(self):
        class Odd(Exception):
            def __new__(cls):
                return 5

        with self.assertRaisesRegex(TypeError, "^exceptions must derive from BaseException$"):
            run([(O.CONST, Odd), (O.RAISE, 1)])

    def test_reraise_without_handled_exception(self):
        with self.assertRaisesRegex(RuntimeError, "^No active exception to reraise$"):
            run([(O.RAISE, 0)])

    def test_reraise_sees_no_handled_exception_of_the_caller(self):
        # The drive swaps the caller's handled exception out; a bare re-raise
        # inside the body has nothing to re-raise.
        try:
            raise ValueError("outer")
        except ValueError:
            with self.assertRaisesRegex(RuntimeError, "No active exception to reraise"):
                run([(O.RAISE, 0)])

    def test_bad_counts(self):
        with self.assertRaisesRegex(RuntimeError, r"^RAISE with unsupported arg count 2$"):
            run([(O.CONST2, (1, 2)), (O.RAISE, 2)])
        with self.assertRaisesRegex(RuntimeError, r"^RAISE with unsupported arg count 2$"):
            run([(O.RAISE, 2)])

    def test_stop_iteration_from_the_body(self):
        with self.assertRaises(RuntimeError) as cm:
            run([(O.CONST, StopIteration(5)), (O.RAISE, 1)])
        self.assertEqual(str(cm.exception), "coroutine raised StopIteration")
        self.assertIsInstance(cm.exception.__cause__, StopIteration)

    def test_traceback_record(self):
        with self.assertRaises(KeyError) as cm:
            run([(O.NOOP, None), (O.CONST, KeyError("k")), (O.RAISE, 1)], name="body",
                filename="prog.q")
        records = cm.exception.__qelvani_dynchain__
        self.assertEqual([(r["name"], r["filename"], r["pc"]) for r in records],
                         [("body", "prog.q", 2)])

    def test_traceback_shows_the_compiled_frame(self):
        # Caught by hand: assertRaises drops the traceback this test reads.
        try:
            run([(O.POSITION, (7, 3)), (O.NOOP, None), (O.CONST, KeyError("k")),
                 (O.RAISE, 1)], name="body", filename="prog.q")
        except KeyError as caught:
            exc = caught
        else:
            self.fail("the code did not raise")
        record, = exc.__qelvani_dynchain__
        self.assertEqual(list(record), ["name", "filename", "line", "col", "pc", "crossed",
                                        "frame", "traced"])
        self.assertEqual((record["line"], record["col"], record["crossed"], record["traced"]),
                         (7, 3, False, True))
        text = "".join(traceback.format_exception(exc))
        self.assertIn('File "prog.q", line 7, in body', text)
        frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
        native = [f for f in frames if f.f_globals.get("__name__") == "qelvani.native"]
        self.assertEqual(len(native), 1)
        self.assertIs(native[0].f_globals["__qelvani_trace__"], exc.__qelvani_dynchain__)


class AwaitTest(unittest.TestCase):
    def test_bad_count(self):
        with self.assertRaises(RuntimeError) as cm:
            run([(O.CONST2, (1, 2)), (O.AWAIT, 2), (O.RETURN, 1)])
        self.assertEqual(str(cm.exception), "AWAIT: arg must be 0 or 1 (stack count), got 2")

    def test_await_underrun(self):
        with self.assertRaisesRegex(RuntimeError, "underrun"):
            run([(O.AWAIT, 1), (O.RETURN, 1)])

    def test_bare_await_suspends_with_none(self):
        coro = lib.Expression(code([(O.AWAIT, 0), (O.RETURN, 1)]), namespace())()
        self.assertIsNone(coro.send(None))
        with self.assertRaises(StopIteration) as cm:
            coro.send("sent")
        self.assertEqual(cm.exception.value, "sent")

    def test_fresh_coroutine_runs_inline(self):
        inner = lib.Expression(code([(O.RETURN_CONST, "inner")]), namespace())()
        result = run([(O.CONST, inner), (O.AWAIT, 1), (O.RETURN, 1)])
        self.assertEqual(result, "inner")
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            inner.send(None)

    def test_plain_value_is_the_await_result(self):
        self.assertEqual(run([(O.CONST, 42), (O.AWAIT, 1), (O.RETURN, 1)]), 42)

    def test_recursion_error_at_the_frame_limit(self):
        # Each coroutine awaits the next one, which runs inline as a frame
        # above it; a chain deeper than the limit fails at the limit.
        limit = sys.getrecursionlimit()
        try:
            sys.setrecursionlimit(60)
            coro = lib.Expression(code([(O.RETURN_CONST, "bottom")]), namespace())()
            for _ in range(100):
                c = code([(O.CONST, coro), (O.AWAIT, 1), (O.RETURN, 1)])
                coro = lib.Expression(c, namespace())()
            with self.assertRaisesRegex(RecursionError, "maximum recursion depth exceeded"):
                drive(coro)
        finally:
            sys.setrecursionlimit(limit)


class NestedDriveTest(unittest.TestCase):
    def test_recursion_error_at_the_host_limit(self):
        # Host code run by a handler (a property read by ATTR) drives another
        # context, which reads the property again: each drive enters the
        # host's recursion guard, so the nesting ends in RecursionError and
        # every drive unwinds cleanly.
        rows = [(O.CONST, None), (O.ATTR, "again"), (O.RETURN, 1)]
        depth = []

        class Deep:
            @property
            def again(self):
                depth.append(1)
                return run([(O.CONST, self), (O.ATTR, "again"), (O.RETURN, 1)])

        limit = sys.getrecursionlimit()
        try:
            sys.setrecursionlimit(200)
            with self.assertRaises(RecursionError):
                run([(O.CONST, Deep()), (O.ATTR, "again"), (O.RETURN, 1)])
        finally:
            sys.setrecursionlimit(limit)
        self.assertGreater(len(depth), 10)
        # The evaluator is usable again at once.
        self.assertEqual(run(rows[:1] + [(O.RETURN, 1)]), None)

class TheEndTest(unittest.TestCase):
    def test_running_off_the_end(self):
        # The end barrier sits after the last instruction; reaching it leaves
        # pc one past it, at the code's full length.
        cases = [
            ("one value", [(O.CONST, 1)]),
            ("several", [(O.CONST2, (1, 2)), (O.POP, 1), (O.NOOP, None)]),
        ]
        for label, rows in cases:
            with self.subTest(label):
                c = code(rows)
                full = c.length() + 1
                with self.assertRaises(SystemError) as cm:
                    drive(lib.Expression(c, namespace())())
                self.assertEqual(
                    str(cm.exception),
                    "qelvani eval: program counter out of bounds (pc=%d, len=%d)" % (full, full))

    def test_the_end_is_not_caught_by_a_try(self):
        rows = [(O.PUSH_TRY, "h"), (O.CONST, 1), (O.LABEL, "h"), (O.POP_TRY, None)]
        with self.assertRaisesRegex(SystemError, "program counter out of bounds"):
            run(rows)

    def test_coroutine_is_done_after_the_end(self):
        coro = lib.Expression(code([(O.NOOP, None)]), namespace())()
        with self.assertRaises(SystemError):
            coro.send(None)
        self.assertIn("[done]", repr(coro))
        with self.assertRaisesRegex(RuntimeError, "cannot reuse already awaited coroutine"):
            coro.send(None)


def loop(*body, result=1):
    """A loop extent whose result is returned."""
    return [(O.PUSH_LOOP, None), *body, (O.POP_LOOP, None), (O.RETURN, result)]


class LoopTest(unittest.TestCase):
    def test_break_values(self):
        cases = [
            ("break 0", loop((O.BREAK, 0)), None),
            ("break 1", loop((O.CONST, 5), (O.BREAK, 1)), 5),
            ("break 2", loop((O.CONST2, (1, 2)), (O.BREAK, 2)), (1, 2)),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(rows), expected)

    def test_break_and_continue_underruns(self):
        cases = [
            (loop((O.BREAK, 1)), "BREAK pop underrun"),
            (loop((O.CONST, 1), (O.BREAK, 2)), "BREAK PopTail underrun"),
            (loop((O.CONTINUE, 1)), "CONTINUE pop underrun"),
            (loop((O.CONST, 1), (O.CONTINUE, 2)), "CONTINUE PopTail underrun"),
        ]
        for rows, message in cases:
            with self.subTest(message):
                with self.assertRaises(RuntimeError) as cm:
                    run(rows)
                self.assertEqual(str(cm.exception), message)

    def test_break_outside_a_loop(self):
        for op, message in ((O.BREAK, "break outside loop"), (O.CONTINUE, "continue outside loop")):
            with self.subTest(op.name):
                with self.assertRaisesRegex(RuntimeError, message):
                    run([(op, 0), (O.RETURN_CONST, None)])

    def counting_loop(self, n):
        """i = 0; loop { if i == n: break i; i = i + 1; continue }"""
        body = [
            (O.VAR, "i"), (O.CONST, n), EQ, (O.JUMP_FALSE, "go"),
            (O.VAR, "i"), (O.BREAK, 1),
            (O.LABEL, "go"),
            (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
            (O.CONTINUE, 0),
        ]
        return [(O.CONST, 0), (O.VAR_STORE, "i"), *loop(*body)]

    def test_counting_loop(self):
        nspec = spec(local=("i",))
        for n in (0, 1, 10, 1000):
            with self.subTest(n=n):
                self.assertEqual(run(self.counting_loop(n), nspec), n)

    def test_loop_built_from_jumps(self):
        # while i < n: i = i + 1, with no loop extent at all.
        nspec = spec(local=("i",))
        rows = [
            (O.CONST, 0), (O.VAR_STORE, "i"),
            (O.LABEL, "top"),
            (O.VAR, "i"), (O.CONST, 500), LT, (O.JUMP_FALSE, "done"),
            (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
            (O.JUMP, "top"),
            (O.LABEL, "done"),
            (O.VAR, "i"), (O.RETURN, 1),
        ]
        self.assertEqual(run(rows, nspec), 500)

    def test_continue_value_is_the_loop_result(self):
        # The loop is left by a jump to its pop, so its result is the value
        # of the last CONTINUE: (3, "x") after three iterations.
        nspec = spec(local=("i",))
        rows = [
            (O.CONST, 0), (O.VAR_STORE, "i"),
            (O.PUSH_LOOP, None),
            (O.VAR, "i"), (O.CONST, 3), EQ, (O.JUMP_TRUE, "end"),
            (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
            (O.VAR, "i"), (O.CONST, "x"), (O.CONTINUE, 2),
            (O.LABEL, "end"),
            (O.POP_LOOP, None),
            (O.RETURN, 1),
        ]
        self.assertEqual(run(rows, nspec), (3, "x"))
        rows[-6:-3] = [(O.CONTINUE, 0)]
        self.assertIsNone(run(rows, nspec))

    def test_continue_through_a_try_takes_the_walk(self):
        # CONTINUE inside a try extent inside the loop: the try node lies
        # above the loop, so the loop walk unlinks it first.
        nspec = spec(local=("i",))
        rows = [
            (O.CONST, 0), (O.VAR_STORE, "i"),
            (O.PUSH_LOOP, None),
            (O.VAR, "i"), (O.CONST, 3), EQ, (O.JUMP_FALSE, "go"),
            (O.VAR, "i"), (O.BREAK, 1),
            (O.LABEL, "go"),
            (O.PUSH_TRY, "h"),
            (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
            (O.CONTINUE, 0),
            (O.LABEL, "h"),
            (O.POP_TRY, None),
            (O.POP_LOOP, None),
            (O.RETURN, 1),
        ]
        self.assertEqual(run(rows, nspec), 3)

    def foreach(self, iterable, step):
        """Sums the items of iterable with a for-each continued by CONTINUE."""
        nspec = spec(local=("x", "acc"))
        store = {
            "push": [(O.ITER_NEXT, "end"), (O.VAR_STORE, "x")],
            "var": [(O.ITER_NEXT_STORE_VAR, ("x", "end"))],
        }[step]
        rows = [
            (O.CONST, 0), (O.VAR_STORE, "acc"),
            (O.CONST, iterable),
            (O.PUSH_FOREACH, None),
            *store,
            (O.VAR, "acc"), (O.VAR, "x"), ADD, (O.VAR_STORE, "acc"),
            (O.CONTINUE, 0),
            (O.LABEL, "end"),
            (O.POP_FOREACH, None),
            (O.POP, 1),
            (O.VAR, "acc"), (O.RETURN, 1),
        ]
        return run(rows, nspec)

    def test_foreach_fused_step(self):
        for step in ("push", "var"):
            for iterable, expected in (([1, 2, 3], 6), ([], 0), (iter(range(100)), 4950)):
                with self.subTest(step=step, iterable=iterable):
                    self.assertEqual(self.foreach(iterable, step), expected)


class CacheFreeCodeTest(unittest.TestCase):
    PROGRAMS = [
        returning((O.CONST3, (1, 2, 3)), (O.DUP, 2), (O.POP, 1), n=4),
        returning((O.CONST2, (1, 2)), (O.PROPER, 2), (O.CDR, 1)),
        returning((O.CONST2, ((1,), [2])), (O.PAIR_SPLICE, 2)),
        returning((O.CONST, lst(1)), (O.CAR, 2)),
        [(O.CONST, ValueError("v")), (O.RAISE, 1)],
        [(O.CONST, 1)],
    ]

    # A loop from jumps whose comparison and addition sites own cache slots:
    # builds the list (4 3 2 1 0) by consing onto nil.
    LOOP = [
        (O.CONST, 0), (O.VAR_STORE, "i"), (O.CONST, NIL), (O.VAR_STORE, "acc"),
        (O.LABEL, "top"),
        (O.VAR, "i"), (O.CONST, 5), LT, (O.JUMP_FALSE, "done"),
        (O.VAR, "i"), (O.VAR, "acc"), (O.CONS, 2), (O.VAR_STORE, "acc"),
        (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
        (O.JUMP, "top"),
        (O.LABEL, "done"),
        (O.VAR, "acc"), (O.RETURN, 1),
    ]

    def test_same_results(self):
        for rows in self.PROGRAMS:
            with self.subTest(rows=rows):
                with_cache, without = run_both(rows)
                self.assertEqual(with_cache, without)

    def test_loop_with_cache_sites(self):
        nspec = spec(local=("i", "acc"))
        with_cache, without = run_both(self.LOOP, nspec)
        self.assertEqual(with_cache, ("value", lst(4, 3, 2, 1, 0)))
        self.assertEqual(without, with_cache)


class RandomProgramsTest(unittest.TestCase):
    """Seeded random programs over these opcodes: every run ends in a value or
    an exception, and code without cache slots has the same outcome."""

    VALUES = [1, "s", None, NIL, BNIL, (1, 2), [3], lib.pair(1, 2), lst(1),
              lib.bracket_pair(1, BNIL), KeyError("k"), ValueError, range(3), object()]
    OPS = [O.NOOP, O.DUP, O.POP, O.CONST, O.CONST2, O.CONST3, O.CONST4, O.CAR, O.CDR, O.CONS,
           O.PROPER, O.BRACKET_CONS, O.BRACKET_PROPER, O.PAIR_SPLICE, O.AWAIT, O.RAISE,
           O.RETURN, O.RETURN_CONST, O.BREAK, O.CONTINUE]
    WIDTH = {O.CONST2: 2, O.CONST3: 3, O.CONST4: 4}

    def row(self, rnd):
        op = rnd.choice(self.OPS)
        if op in (O.CONST, O.RETURN_CONST):
            return (op, rnd.choice(self.VALUES))
        if op in self.WIDTH:
            return (op, tuple(rnd.choice(self.VALUES) for _ in range(self.WIDTH[op])))
        if op == O.NOOP:
            return (op, None)
        return (op, rnd.choice([0, 1, 1, 2, 2, 3, 5, 9, 17, 1024]))

    def test_outcomes(self):
        import random
        rnd = random.Random(20261219)
        for _ in range(400):
            rows = [self.row(rnd) for _ in range(rnd.randint(1, 25))]
            with self.subTest(rows=rows):
                with_cache, without = run_both(rows)
                self.assertEqual(with_cache, without)


class FlatStackTest(unittest.TestCase):
    def test_long_straight_line_in_a_small_thread_stack(self):
        # 60000 instructions chained by tail calls need no C stack per
        # instruction; a thread with a 256 KiB stack would overflow after a
        # few thousand nested handler calls.
        run_python("""
            import threading
            from tests.qelasm import O, run
            rows = [(O.CONST, 1), (O.POP, 1)] * 30000 + [(O.RETURN_CONST, "end")]
            out = []
            threading.stack_size(256 * 1024)
            t = threading.Thread(target=lambda: out.append(run(rows)))
            t.start()
            t.join()
            assert out == ["end"], out
        """)

    def test_million_instruction_loop(self):
        # Nine instructions per iteration, 250000 iterations: over two million
        # instructions chained by tail calls in a small thread stack.
        proc = run_python("""
            import threading
            from tests.qelasm import ADD, LT, O, run, spec
            rows = [
                (O.CONST, 0), (O.VAR_STORE, "i"),
                (O.LABEL, "top"),
                (O.VAR, "i"), (O.CONST, 250000), LT, (O.JUMP_FALSE, "done"),
                (O.VAR, "i"), (O.CONST, 1), ADD, (O.VAR_STORE, "i"),
                (O.JUMP, "top"),
                (O.LABEL, "done"),
                (O.VAR, "i"), (O.RETURN, 1),
            ]
            out = []
            def body():
                out.append(run(rows, spec(local=("i",))))
            threading.stack_size(256 * 1024)
            t = threading.Thread(target=body)
            t.start()
            t.join()
            print(out[0])
        """)
        result = proc.stdout.strip()
        self.assertEqual(result, "250000")


class ScriptsTest(unittest.TestCase):
    """The example and the benchmark runner run from the checkout."""

    def script(self, *args):
        import os
        import subprocess
        from tests.support import REPO
        env = dict(os.environ, PYTHONPATH=REPO)
        return subprocess.run([sys.executable, *args], cwd=REPO, env=env, capture_output=True,
                              text=True, timeout=300)

    def test_hello_example(self):
        proc = self.script("examples/hello.py")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, '("hello" "world")\n')

    def test_bench_quick(self):
        proc = self.script("bench/run.py", "--quick")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        for name in ("integer counting loop", "float accumulation loop", "list sum by index",
                     "nested loops"):
            with self.subTest(name):
                line = next(line for line in lines if line.startswith(name))
                self.assertNotIn("results differ", line)


if __name__ == "__main__":
    unittest.main()
