"""Finally regions: PUSH_FINALLY, CLEAR_FINALLY and POP_FINALLY.

The handler code of a finally region runs exactly once on every way out of
its body (normal end, raise, return, break, continue), and POP_FINALLY then
carries on what it interrupted: the same exception object is raised again,
the return, break or continue goes on with the value it carried, and a
normal end leaves the body's value.
"""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, namespace, run, spec
from tests.support import LeakCheck

S = spec(local=("note", "seen", "i", "f"))
NOTE = ((O.CALL_FAST, (0, 0)), (O.POP, 1))
SEEN = ((O.CALL_FAST, (1, 0)), (O.POP, 1))


def fin(body, cleanup=NOTE):
    """A finally region over body with the cleanup rows as its handler."""
    return [(O.PUSH_FINALLY, "fin"), *body, (O.CLEAR_FINALLY, None), (O.LABEL, "fin"),
            *cleanup, (O.POP_FINALLY, None)]


def relabel(rows, suffix):
    """The rows with their own labels renamed, so that regions can nest."""
    out = []
    for op, arg in rows:
        if op in (O.PUSH_FINALLY, O.PUSH_TRY, O.LABEL, O.JUMP) and isinstance(arg, str):
            arg = arg + suffix
        out.append((op, arg))
    return out


class Recorder:
    def __init__(self):
        self.calls = 0
        self.handled = []

    def note(self):
        self.calls += 1

    def seen(self):
        self.handled.append(sys.exception())


def run_with(rows, rec=None):
    rec = rec or Recorder()
    return run(rows, S, note=rec.note, seen=rec.seen), rec


class FinallyPathsTest(unittest.TestCase):
    def test_normal_end_keeps_the_body_value(self):
        value, rec = run_with([*fin([(O.CONST, "body")]), (O.RETURN, 1)])
        self.assertEqual((value, rec.calls), ("body", 1))

    def test_raise_runs_the_handler_and_raises_the_same_object(self):
        err = ValueError("boom")
        rec = Recorder()
        with self.assertRaises(ValueError) as cm:
            run_with([*fin([(O.CONST, err), (O.RAISE, 1)], NOTE + SEEN), (O.RETURN, 1)], rec)
        self.assertIs(cm.exception, err)
        self.assertEqual(rec.calls, 1)
        # The handler runs with the exception as the handled one.
        self.assertEqual(rec.handled, [err])
        self.assertIsNone(sys.exception())

    def test_raise_through_finally_into_a_try(self):
        err = ValueError("boom")
        rows = [(O.PUSH_TRY, "h"), *fin([(O.CONST, err), (O.RAISE, 1)]), (O.CLEAR_TRY, None),
                (O.LABEL, "h"), *SEEN, (O.CONST, "caught"), (O.POP_TRY, None), *SEEN,
                (O.RETURN, 1)]
        rec = Recorder()
        self.assertEqual(run_with(rows, rec)[0], "caught")
        self.assertEqual(rec.calls, 1)
        self.assertEqual(rec.handled, [err, None])

    def test_return_through_nested_finally_regions(self):
        # Both handlers run, innermost first, and the return goes on with its
        # value; the code after the regions never runs.
        order = []
        rows = fin(relabel(fin([(O.CONST, "ret"), (O.RETURN, 1)],
                               [(O.CONST, "inner"), (O.CALL_FAST, (2, 1)), (O.POP, 1)]), "2"),
                   [(O.CONST, "outer"), (O.CALL_FAST, (2, 1)), (O.POP, 1)])
        rows += [(O.CONST, "not reached"), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, i=order.append), "ret")
        self.assertEqual(order, ["inner", "outer"])

    def test_return_from_a_callee_through_its_finally(self):
        rec = Recorder()
        cleanup = [(O.CALL_VAR, ("note", 0)), (O.POP, 1)]
        callee = lib.function(code(fin([(O.CONST, "from f"), (O.RETURN, 1)], cleanup)
                                   + [(O.RETURN, 0)], spec(closure=("note",))),
                              namespace(spec(local=("note",)), note=rec.note),
                              lib.FormalsSpec(()))
        rows = [(O.CALL_FAST, (3, 0)), (O.CONST, "after"), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, f=callee), ["from f", "after"])
        self.assertEqual(rec.calls, 1)

    def test_break_and_continue_through_finally(self):
        # i counts to 3; each iteration's body sits in a finally region left
        # by continue (with i) or, at the end, by break (with "done").
        for op in (O.BREAK, O.CONTINUE):
            with self.subTest(op=op.name):
                loop = [(O.FAST_STORE_CONST, (2, 0)),
                        (O.PUSH_LOOP, None),
                        (O.CHECK_COMPARE_FAST, (int(lib.Compare.GE) | 0x20, 2, 3, "body")),
                        (O.CONST, "done"), (O.BREAK, 1),
                        (O.LABEL, "body"),
                        (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 2, 1)),
                        *fin([(O.FAST, 2), (op, 1)]),
                        (O.CONTINUE, 0),
                        (O.POP_LOOP, None), (O.RETURN, 1)]
                value, rec = run_with(loop)
                if op is O.BREAK:
                    self.assertEqual((value, rec.calls), (1, 1))
                else:
                    self.assertEqual((value, rec.calls), ("done", 3))


class FinallyHandlerExitsTest(unittest.TestCase):
    def test_return_in_the_handler_drops_the_held_raise(self):
        rows = [*fin([(O.CONST, ValueError("lost")), (O.RAISE, 1)],
                     [(O.CONST, "handler"), (O.RETURN, 1)]), (O.RETURN, 1)]
        self.assertEqual(run_with(rows)[0], "handler")
        self.assertIsNone(sys.exception())

    def test_raise_in_the_handler_takes_the_held_one_as_context(self):
        first = ValueError("first")
        rows = [*fin([(O.CONST, first), (O.RAISE, 1)], [(O.CONST, KeyError("second")), (O.RAISE, 1)]),
                (O.RETURN, 1)]
        with self.assertRaises(KeyError) as cm:
            run_with(rows)
        self.assertIs(cm.exception.__context__, first)

    def test_raise_in_the_handler_during_a_return(self):
        rows = [*fin([(O.CONST, "ret"), (O.RETURN, 1)], [(O.CONST, KeyError("k")), (O.RAISE, 1)]),
                (O.RETURN, 1)]
        with self.assertRaises(KeyError) as cm:
            run_with(rows)
        self.assertIsNone(cm.exception.__context__)

    def test_clear_finally_outside_a_finally(self):
        with self.assertRaisesRegex(RuntimeError, "^CLEAR_FINALLY: top is not a FINALLY region$"):
            run([(O.CLEAR_FINALLY, None), (O.RETURN, 0)])


class FinallyLeakTest(unittest.TestCase, LeakCheck):
    def test_every_path_leaks_nothing(self):
        loop = lambda op: [(O.PUSH_LOOP, None), *fin([(O.CONST, "v"), (op, 1)]), (O.CONTINUE, 0),
                           (O.POP_LOOP, None), (O.RETURN, 1)]
        cases = [("normal", fin([(O.CONST, "v")]) + [(O.RETURN, 1)]),
                 ("raise", fin([(O.CONST, ValueError), (O.RAISE, 1)]) + [(O.RETURN, 1)]),
                 ("return", fin([(O.CONST, "v"), (O.RETURN, 1)]) + [(O.RETURN, 1)]),
                 ("break", loop(O.BREAK)),
                 ("raise in handler", fin([(O.CONST, ValueError), (O.RAISE, 1)],
                                          [(O.CONST, KeyError), (O.RAISE, 1)]) + [(O.RETURN, 1)])]
        rec = Recorder()
        for name, rows in cases:
            expr = expression(rows, S, note=rec.note, seen=rec.seen)

            def once():
                try:
                    drive(expr())
                except (ValueError, KeyError):
                    pass
            with self.subTest(name):
                self.assertNoLeak(once, repeat=2000)


if __name__ == "__main__":
    unittest.main()
