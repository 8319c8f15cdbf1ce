"""Every way out of every region kind: return, raise and break.

Each program nests the region between two finally regions that note their
runs; whatever leaves the region, both handlers and the region's own leave
step (a finally handler, an after thunk, a manager's exit) run once,
innermost first, the code after the region sees the frame's own namespace
and parameter bindings again, and nothing is left on the chain or leaked.
"""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, run, spec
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



class Exit:
    """A manager whose exit notes "region" and lets everything pass."""

    def __init__(self, notes):
        self.notes = notes

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.notes("region")
        return False


# Regions whose leave step calls out, made for the note callable of a run.
CALLING_REGIONS = {
    "wind, host thunk": lambda notes: (
        [(O.CONST, None), (O.CONST, lib.partial(notes, "region")), (O.PUSH_WIND, 2)],
        [(O.POP_WIND, None)]),
    "wind, compiled thunk": lambda notes: (
        [(O.CONST, None),
         (O.CONST, function([(O.CONST, lib.partial(notes, "region")), (O.CALL, 0),
                             (O.RETURN, 1)])),
         (O.PUSH_WIND, 2)],
        [(O.POP_WIND, None)]),
    "with": lambda notes: ([(O.CONST, Exit(notes)), (O.PUSH_WITH, None)],
                           [(O.POP_WITH, None)]),
    "param": lambda notes: ([(O.CONST, "region"), (O.PUSH_PARAM, ("p",))],
                            [(O.POP_PARAM, None)]),
}

EXITS = {
    "return": [(O.CONST, "ret"), (O.RETURN, 1)],
    "raise": [(O.CONST, ValueError), (O.RAISE, 1)],  # a fresh error each run
    "break": [(O.CONST, "brk"), (O.BREAK, 1)],
}


def program(region, exit_rows, notes=None):
    """try { loop { finally(outer) { region { finally(inner) { exit } } } } };
    the loop's value (or the handler's mark) is returned with "a" and the
    value of the parameter p."""
    push, pop = REGIONS[region] if region in REGIONS else CALLING_REGIONS[region](notes)
    inner = [(O.PUSH_FINALLY, "fi"), *exit_rows, (O.CLEAR_FINALLY, None), (O.LABEL, "fi"),
             *note("inner"), (O.POP_FINALLY, None)]
    outer = [(O.PUSH_FINALLY, "fo"), *push, *inner, *pop, (O.CLEAR_FINALLY, None),
             (O.LABEL, "fo"), *note("outer"), (O.POP_FINALLY, None)]
    return [(O.PUSH_TRY, "h"),
            (O.PUSH_LOOP, None), *outer, (O.CONST, "fell through"), (O.BREAK, 1),
            (O.POP_LOOP, None),
            (O.VAR, "a"), (O.PARAM_CONST, ("p", "unbound")), (O.BUILD_LIST, 3),
            (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), (O.CONST, "caught"), (O.VAR, "a"), (O.PARAM_CONST, ("p", "unbound")),
            (O.BUILD_LIST, 3),
            (O.LABEL, "end"), (O.POP_TRY, None), (O.RETURN, 1)]


def expected(region, exit_name):
    """(value, notes) the program gives."""
    if region in ("finally", "with", "param") or region.startswith("wind"):
        notes = ["inner", "region", "outer"] if region != "param" else ["inner", "outer"]
    else:
        notes = ["inner", "outer"]
    if exit_name == "return":
        return "ret", notes
    if exit_name == "raise":
        if region == "try":
            # The region's own handler takes it; the code after the region
            # runs on and leaves the outer loop by falling through.
            return ["fell through", "frame", "unbound"], notes
        return ["caught", "frame", "unbound"], notes
    if region in ("loop", "foreach"):
        # The break ends the region itself; the code after it runs on.
        return ["fell through", "frame", "unbound"], notes
    return ["brk", "frame", "unbound"], notes


class ExtentExitsTest(unittest.TestCase, LeakCheck):
    def test_every_exit_of_every_region_kind(self):
        for region in [*REGIONS, *CALLING_REGIONS]:
            for exit_name, exit_rows in EXITS.items():
                with self.subTest(region=region, exit=exit_name):
                    notes = []
                    expr = expression(program(region, exit_rows, notes.append), S, a="frame",
                                      note=notes.append)
                    value = drive(expr())
                    self.assertEqual((value, notes), expected(region, exit_name))
                    self.assertIsNone(sys.exception())

    def test_the_exits_leak_nothing(self):
        for region in [*REGIONS, *CALLING_REGIONS]:
            for exit_name, exit_rows in EXITS.items():
                expr = expression(program(region, exit_rows, lambda word: None), S, a="frame",
                                  note=lambda word: None)
                with self.subTest(region=region, exit=exit_name):
                    self.assertNoLeak(lambda: drive(expr()), repeat=500)


def failing_after_handling():
    """A leave step whose error already has a context of its own."""
    try:
        1 / 0
    except ZeroDivisionError:
        raise KeyError("leave")


class ExitContext:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        failing_after_handling()


def context_chain(exc):
    chain = []
    while exc is not None:
        chain.append(type(exc))
        exc = exc.__context__
    return chain


class CarriedExceptionTest(unittest.TestCase):
    def test_a_failing_leave_step_keeps_the_carried_exception_in_its_chain(self):
        # The host chains the error of a finally or an exit to the exception
        # being handled through every exception raised meanwhile: the carried
        # error ends the context chain of the new one.
        host_after = lib.partial(failing_after_handling)
        compiled_after = function([(O.CONST, host_after), (O.CALL, 0), (O.RETURN, 1)])
        body = [(O.CONST, ValueError), (O.RAISE, 1)]
        cases = {
            "wind, host thunk": [(O.CONST, None), (O.CONST, host_after), (O.PUSH_WIND, 2),
                                 *body, (O.POP_WIND, None)],
            "wind, compiled thunk": [(O.CONST, None), (O.CONST, compiled_after),
                                     (O.PUSH_WIND, 2), *body, (O.POP_WIND, None)],
            "with": [(O.CONST, ExitContext()), (O.PUSH_WITH, None), *body, (O.POP_WITH, None)],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                with self.assertRaises(KeyError) as cm:
                    run(rows + [(O.RETURN, 1)])
                self.assertEqual(context_chain(cm.exception),
                                 [KeyError, ZeroDivisionError, ValueError])

    def test_a_carried_exception_already_in_the_chain_is_not_added_again(self):
        # A leave step that re-raises the carried error from its own handler
        # leaves it once in the chain, and no cycle is made.
        carried = ValueError("carried")

        def after():
            try:
                raise carried
            except ValueError:
                raise KeyError("leave")
        rows = [(O.CONST, None), (O.CONST, lib.partial(after)), (O.PUSH_WIND, 2),
                (O.CONST, carried), (O.RAISE, 1), (O.POP_WIND, None), (O.RETURN, 1)]
        with self.assertRaises(KeyError) as cm:
            run(rows)
        self.assertEqual(context_chain(cm.exception), [KeyError, ValueError])
        self.assertIs(cm.exception.__context__, carried)
        self.assertIsNone(carried.__context__)

    def test_no_cycle_is_made_or_followed(self):
        def raising(exc):
            def after():
                raise exc
            return lib.partial(after)

        def wind_over(carried, after):
            return [(O.CONST, None), (O.CONST, after), (O.PUSH_WIND, 2),
                    (O.CONST, carried), (O.RAISE, 1), (O.POP_WIND, None), (O.RETURN, 1)]
        # The carried error's chain leads back to the new one: that link is
        # cut, and the carried error ends the new one's chain.
        fresh, carried = KeyError("leave"), ValueError("carried")
        carried.__context__ = fresh
        with self.assertRaises(KeyError):
            run(wind_over(carried, raising(fresh)))
        self.assertIs(fresh.__context__, carried)
        self.assertIsNone(carried.__context__)
        # A chain that is a cycle already is left as it is.
        fresh, other = KeyError("leave"), TypeError("other")
        fresh.__context__, other.__context__ = other, fresh
        with self.assertRaises(KeyError):
            run(wind_over(ValueError("carried"), raising(fresh)))
        self.assertIs(fresh.__context__, other)
        self.assertIs(other.__context__, fresh)


if __name__ == "__main__":
    unittest.main()
