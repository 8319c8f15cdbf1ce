"""The value stack at extent boundaries.

A region whose node carries a segment of its own (loop, for-each, wind, try,
finally, prompt, shift, namespace, collect, parameter and with regions) keeps
its operands apart from the code around it: a pop inside it sees only the
values pushed since it began. A pop that finds that segment short raises its
own underrun, and the value pushed before the region began stays where it
was, for the code after the region. Only a call window may reach below its
segment, and only into the segments of its own frame.

Each program pushes a value, then runs a region under a try whose handler
takes the handled exception; the code after the try collects what it finds
on the stack: the value pushed first, then the exception.
"""

import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck

BELOW = "below"


def caught(region, below=BELOW):
    """below, then the region inside a try; the list of below and the
    region's error (or its value, when it raises nothing)."""
    return [(O.CONST, below), (O.PUSH_TRY, "h"), *region, (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), (O.EXCEPTION, None), (O.LABEL, "end"), (O.POP_TRY, None),
            (O.BUILD_LIST, 2), (O.RETURN, 1)]


def in_loop(rows):
    """rows inside a loop region, whose value (if it gets that far) is None."""
    return [(O.PUSH_LOOP, None), *rows, (O.CONST, None), (O.BREAK, 1), (O.POP_LOOP, None)]


# The pops of the region opcodes themselves, each on an empty own segment (or
# one holding fewer values than asked for), with the error each raises.
EXTENT_POPS = {
    "BREAK 1": ([(O.PUSH_LOOP, None), (O.BREAK, 1), (O.POP_LOOP, None)], "BREAK pop underrun"),
    "BREAK 2 over one value": ([(O.PUSH_LOOP, None), (O.CONST, "own"), (O.BREAK, 2),
                                (O.POP_LOOP, None)], "BREAK PopTail underrun"),
    "CONTINUE 1": ([(O.PUSH_LOOP, None), (O.CONTINUE, 1), (O.POP_LOOP, None)],
                   "CONTINUE pop underrun"),
    "CONTINUE 2 over one value": ([(O.PUSH_LOOP, None), (O.CONST, "own"), (O.CONTINUE, 2),
                                   (O.POP_LOOP, None)], "CONTINUE PopTail underrun"),
    "RETURN 1 in a loop": ([(O.PUSH_LOOP, None), (O.RETURN, 1), (O.POP_LOOP, None)],
                           "RETURN: stack underrun"),
    "POP_LOOP of a cleared loop": ([(O.PUSH_LOOP, None), (O.CLEAR_LOOP, None), (O.POP_LOOP, None)],
                                   "POP_LOOP pop underrun"),
    "POP_FOREACH of a cleared for-each": ([(O.CONST, ()), (O.PUSH_FOREACH, None),
                                           (O.CLEAR_FOREACH, None), (O.POP_FOREACH, None)],
                                          "POP_FOREACH pop underrun"),
    "POP_WIND": ([(O.CONST, None), (O.PUSH_WIND, 1), (O.POP_WIND, None)], "stack pop underrun"),
    "POP_FINALLY": ([(O.PUSH_FINALLY, "f"), (O.CLEAR_FINALLY, None), (O.LABEL, "f"),
                     (O.POP_FINALLY, None)], "stack pop underrun"),
    "POP_TRY": ([(O.PUSH_TRY, "t"), (O.CLEAR_TRY, None), (O.LABEL, "t"), (O.POP_TRY, None)],
                "stack pop underrun"),
    "POP_PROMPT": ([(O.PUSH_PROMPT, 7), (O.POP_PROMPT, None)], "stack pop underrun"),
    # The shift body drops the continuation: the prompt's own value lies
    # below the shift's segment.
    "POP_SHIFT": ([(O.PUSH_PROMPT, 7), (O.CONST, "prompt's own"), (O.PUSH_SHIFT, 7), (O.POP, 1),
                   (O.POP_SHIFT, None), (O.POP_PROMPT, None)], "stack pop underrun"),
}

# Plain stack operations inside a loop region, each short of one value there.
STACK_OPS = {
    "POP 1": ([(O.POP, 1)], "stack drop underrun"),
    "POP 2": ([(O.CONST, 1), (O.POP, 2)], "stack drop underrun"),
    "DUP": ([(O.DUP, 1)], "stack dup underrun"),
    "ADD": ([(O.CONST, 1), ADD], "stack tail ptr underrun. requested: 2, available: 1"),
    "OBJECT_STR 2": ([(O.CONST, 1), (O.OBJECT_STR, 2)],
                     "stack tail ptr underrun. requested: 2, available: 1"),
    "BUILD_LIST 2": ([(O.CONST, 1), (O.BUILD_LIST, 2)],
                     "stack pop tail ptr underrun. requested: 2, available: 1"),
    "BUILD_ARGS 2": ([(O.CONST, 1), (O.BUILD_ARGS, 2)],
                     "stack pop tail underrun. requested: 2, available: 1"),
    "UNPACK": ([(O.UNPACK, 2)], "stack pop underrun"),
    "RAISE 1": ([(O.RAISE, 1)], "stack pop underrun"),
    "CALL_STAR": ([(O.CALL_STAR, 1)], "stack pop underrun"),
    "PUSH_FOREACH": ([(O.PUSH_FOREACH, None), (O.POP_FOREACH, None)],
                     "PUSH_FOREACH: missing iterable"),
    "PUSH_NS with a name": ([(O.PUSH_NS, (spec(local=("a",)), ("a",))), (O.POP_NS, None)],
                            "PUSH_NS stack underrun"),
    "PUSH_PARAM": ([(O.PUSH_PARAM, ("p",)), (O.POP_PARAM, None)],
                   "stack pop tail dict from names underrun"),
}


class Manager:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# Regions whose pop takes nothing from an empty own segment: the value below
# is all the code after them finds (a collect region leaves its namespace,
# which is dropped).
POPLESS = {
    "namespace": [(O.PUSH_NS, (spec(local=("a",)), None)), (O.POP_NS, None)],
    "collect": [(O.PUSH_COLLECT, spec(local=("a",))), (O.POP_COLLECT, None), (O.POP, 1)],
    "parameter": [(O.CONST, 1), (O.PUSH_PARAM, ("p",)), (O.POP_PARAM, None)],
    "with": [(O.CONST, Manager()), (O.PUSH_WITH, None), (O.POP_WITH, None)],
}


class ExtentPopsTest(unittest.TestCase, LeakCheck):

    def assertUnderrun(self, rows, message, below=BELOW):
        found_below, error = run(caught(rows, below))
        self.assertIs(found_below, below)
        self.assertIs(type(error), RuntimeError)
        self.assertEqual(str(error), message)

    def test_region_opcodes_raise_their_underrun(self):
        for name, (rows, message) in EXTENT_POPS.items():
            with self.subTest(name):
                self.assertUnderrun(rows, message)

    def test_stack_operations_see_only_the_region(self):
        for name, (rows, message) in STACK_OPS.items():
            with self.subTest(name):
                self.assertUnderrun(in_loop(rows), message)

    def test_elected_body_short_of_a_value(self):
        # The ADD site elects its int body on the first runs; a later run
        # that leaves one value of its own in the loop takes the body's
        # underrun path, which raises the same underrun as the generic one.
        nspec = spec(local=("short",))
        rows = [(O.PUSH_LOOP, None), (O.CONST, 1), (O.VAR, "short"), (O.JUMP_TRUE, "skip"),
                (O.CONST, 2), (O.LABEL, "skip"), ADD, (O.BREAK, 1), (O.POP_LOOP, None)]
        site = code(caught(rows, 5), nspec)
        for short, outcome in [(False, 3), (False, 3), (True, None)]:
            found_below, error = drive(lib.Expression(site, namespace(nspec, short=short))())
            self.assertEqual(found_below, 5)
            if outcome is not None:
                self.assertEqual(error, outcome)
            else:
                self.assertIs(type(error), RuntimeError)
                self.assertEqual(str(error), "stack tail ptr underrun. requested: 2, available: 1")

    def test_nested_regions_each_keep_their_own(self):
        # The value the outer loop's body pushed is not the inner loop's to
        # break with; the outer loop still finds it after the inner one.
        rows = [(O.PUSH_LOOP, None), (O.CONST, "outer's"), *in_loop([(O.BREAK, 1)]),
                (O.BREAK, 2), (O.POP_LOOP, None)]
        self.assertUnderrun(rows, "BREAK pop underrun")

    def test_regions_that_pop_nothing_leave_the_value_below(self):
        for name, rows in POPLESS.items():
            with self.subTest(name):
                self.assertEqual(run([(O.CONST, BELOW), *rows, (O.BUILD_LIST, 1), (O.RETURN, 1)]),
                                 [BELOW])

    def test_no_leak(self):
        programs = [caught(rows) for rows, _ in EXTENT_POPS.values()]
        programs += [caught(in_loop(rows)) for rows, _ in STACK_OPS.values()]
        exprs = [expression(rows) for rows in programs]

        def run_all():
            for expr in exprs:
                drive(expr())

        self.assertNoLeak(run_all, repeat=300)


class CallWindowTest(unittest.TestCase):

    def test_window_is_gathered_from_the_frames_regions(self):
        # The callable (or receiver) and some arguments were pushed before
        # the region: the call takes exactly those, and the value pushed
        # before them stays.
        cases = {
            "callable below a loop": (
                [(O.CONST, len), (O.PUSH_LOOP, None), (O.CONST, "abc"), (O.CALL, 1),
                 (O.BREAK, 1), (O.POP_LOOP, None)], 3),
            "whole window below a try": (
                [(O.CONST, max), (O.CONST, 4), (O.CONST, 9), (O.PUSH_TRY, "h"), (O.CALL, 2),
                 (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None)], 9),
            "receiver below two regions": (
                [(O.CONST, "a-b"), (O.PUSH_TRY, "h"), (O.PUSH_LOOP, None), (O.CONST, "-"),
                 (O.CALL_ATTR, ("split", 1)), (O.BREAK, 1), (O.POP_LOOP, None),
                 (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None)], ["a", "b"]),
        }
        for name, (rows, value) in cases.items():
            with self.subTest(name):
                self.assertEqual(run([(O.CONST, BELOW), *rows, (O.BUILD_LIST, 2), (O.RETURN, 1)]),
                                 [BELOW, value])

    def test_window_never_reaches_into_the_calling_frame(self):
        # A function whose own segment is short does not take the caller's
        # values: the caller's callable below the call stays the caller's.
        def callers():
            return "the caller's"

        cases = {
            "empty segment": ([], "stack tail ptr underrun. requested: 1, available: 0"),
            "one value of its own": ([(O.CONST, "own")],
                                     "stack tail ptr underrun. requested: 2, available: 1"),
        }
        for name, (own, message) in cases.items():
            with self.subTest(name):
                callee = function([*own, (O.CALL, len(own)), (O.RETURN, 1)])
                found_below, error = run(caught([(O.CONST, callee), (O.CALL, 0)], callers))
                self.assertIs(found_below, callers)
                self.assertIs(type(error), RuntimeError)
                self.assertEqual(str(error), message)


if __name__ == "__main__":
    unittest.main()
