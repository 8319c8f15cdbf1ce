"""Every way out of every region kind: return, raise and break.

Each program nests the region between two finally regions that note their
runs; whatever leaves the region, both handlers run once, innermost first,
the code after the region sees the frame's own namespace again, and nothing
is left on the chain or leaked.
"""

import sys
import unittest

from tests.qelasm import O, drive, expression, spec
from tests.support import LeakCheck

S = spec(local=("a", "note"))
REGION_NS = spec(local=("a",), closure=("note",))


def note(word):
    return [(O.CONST, word), (O.CALL_VAR, ("note", 1)), (O.POP, 1)]


# Push and pop rows of each region kind; the namespace regions bind "a" of
# their own namespace, so that a missing restore shows in a read of "a".
REGIONS = {
    "loop": ([(O.PUSH_LOOP, None)], [(O.POP_LOOP, None)]),
    "foreach": ([(O.CONST, (1, 2)), (O.PUSH_FOREACH, None)], [(O.POP_FOREACH, None)]),
    "ns": ([(O.CONST, "region"), (O.PUSH_NS, (REGION_NS, ("a",)))], [(O.POP_NS, None)]),
    "collect": ([(O.PUSH_COLLECT, REGION_NS), (O.CONST, "region"), (O.VAR_STORE, "a")],
                [(O.POP_COLLECT, None)]),
    "try": ([(O.PUSH_TRY, "t")],
            [(O.CLEAR_TRY, None), (O.JUMP, "tend"), (O.LABEL, "t"), (O.CONST, "region caught"),
             (O.LABEL, "tend"), (O.POP_TRY, None)]),
    "finally": ([(O.PUSH_FINALLY, "rf")],
                [(O.CLEAR_FINALLY, None), (O.LABEL, "rf"), *note("region"),
                 (O.POP_FINALLY, None)]),
}

EXITS = {
    "return": [(O.CONST, "ret"), (O.RETURN, 1)],
    "raise": [(O.CONST, ValueError), (O.RAISE, 1)],  # a fresh error each run
    "break": [(O.CONST, "brk"), (O.BREAK, 1)],
}


def program(region, exit_rows):
    """try { loop { finally(outer) { region { finally(inner) { exit } } } } };
    the loop's value (or the handler's mark) is returned with "a"."""
    push, pop = REGIONS[region]
    inner = [(O.PUSH_FINALLY, "fi"), *exit_rows, (O.CLEAR_FINALLY, None), (O.LABEL, "fi"),
             *note("inner"), (O.POP_FINALLY, None)]
    outer = [(O.PUSH_FINALLY, "fo"), *push, *inner, *pop, (O.CLEAR_FINALLY, None),
             (O.LABEL, "fo"), *note("outer"), (O.POP_FINALLY, None)]
    return [(O.PUSH_TRY, "h"),
            (O.PUSH_LOOP, None), *outer, (O.CONST, "fell through"), (O.BREAK, 1),
            (O.POP_LOOP, None),
            (O.VAR, "a"), (O.BUILD_LIST, 2), (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), (O.CONST, "caught"), (O.VAR, "a"), (O.BUILD_LIST, 2),
            (O.LABEL, "end"), (O.POP_TRY, None), (O.RETURN, 1)]


def expected(region, exit_name):
    """(value, notes) the program gives."""
    if region == "finally":
        notes = ["inner", "region", "outer"]
    else:
        notes = ["inner", "outer"]
    if exit_name == "return":
        return "ret", notes
    if exit_name == "raise":
        if region == "try":
            # The region's own handler takes it; the code after the region
            # runs on and leaves the outer loop by falling through.
            return ["fell through", "frame"], notes
        return ["caught", "frame"], notes
    if region in ("loop", "foreach"):
        # The break ends the region itself; the code after it runs on.
        return ["fell through", "frame"], notes
    return ["brk", "frame"], notes


class ExtentExitsTest(unittest.TestCase, LeakCheck):
    def test_every_exit_of_every_region_kind(self):
        for region in REGIONS:
            for exit_name, exit_rows in EXITS.items():
                with self.subTest(region=region, exit=exit_name):
                    notes = []
                    expr = expression(program(region, exit_rows), S, a="frame", note=notes.append)
                    value = drive(expr())
                    self.assertEqual((value, notes), expected(region, exit_name))
                    self.assertIsNone(sys.exception())

    def test_the_exits_leak_nothing(self):
        for region in REGIONS:
            for exit_name, exit_rows in EXITS.items():
                expr = expression(program(region, exit_rows), S, a="frame",
                                  note=lambda word: None)
                with self.subTest(region=region, exit=exit_name):
                    self.assertNoLeak(lambda: drive(expr()), repeat=500)


if __name__ == "__main__":
    unittest.main()
