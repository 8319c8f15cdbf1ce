"""Try regions and raise processing: PUSH_TRY, CLEAR_TRY and POP_TRY.

A raise inside a try body moves control to the handler with the exception
as the handled one (what `sys.exception()` sees in host code called from the
handler, and what the host chains new exceptions to); POP_TRY gives the
previously handled exception back. Errors that leave the drive carry the
records of the compiled frames they passed and show them in host tracebacks.
"""

import sys
import traceback
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, namespace, run, spec
from tests.support import LeakCheck

S = spec(local=("probe", "f", "g"))


def try_rows(body, handler, after=()):
    """try body; on a raise the handler rows; then POP_TRY, `after` rows and
    a return of the top value."""
    return [(O.PUSH_TRY, "h"), *body, (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), *handler, (O.LABEL, "end"), (O.POP_TRY, None), *after, (O.RETURN, 1)]


def raising(exc):
    return [(O.CONST, exc), (O.RAISE, 1)]


def seen():
    """Host code called from compiled code: the exception it sees handled."""
    return sys.exception()


def fn(rows, name="f", filename="prog.q"):
    return lib.function(code(rows, spec(), name=name, filename=filename), namespace(),
                        lib.FormalsSpec(()))


class TryTest(unittest.TestCase):
    def test_body_value_or_handler_value(self):
        err = ValueError("boom")
        for body, want in [(((O.CONST, "body"),), "body"),
                           (raising(err), "handled")]:
            with self.subTest(want=want):
                self.assertEqual(run(try_rows(body, [(O.CONST, "handled")])), want)

    def test_the_handler_sees_the_exception_as_handled(self):
        err = ValueError("boom")
        rows = try_rows(raising(err), [(O.CALL_FAST, (0, 0))],
                        after=[(O.CALL_FAST, (0, 0)), (O.BUILD_LIST, 2)])
        inside, after = run(rows, S, probe=seen)
        self.assertIs(inside, err)
        self.assertIsNone(after)
        self.assertIsNone(sys.exception())

    def test_the_previous_handled_exception_comes_back(self):
        # Nested: the inner handler sees the inner error; after the inner
        # POP_TRY the outer handler sees the outer one again.
        outer, inner = KeyError("outer"), ValueError("inner")
        inner_try = [(O.PUSH_TRY, "ih"), *raising(inner), (O.LABEL, "ih"), (O.CALL_FAST, (0, 0)),
                     (O.POP_TRY, None)]
        rows = try_rows(raising(outer), [*inner_try, (O.CALL_FAST, (0, 0)), (O.BUILD_LIST, 2)])
        self.assertEqual(run(rows, S, probe=seen), [inner, outer])

    def test_reraise_reaches_the_outer_try_with_the_same_object(self):
        err = ValueError("boom")
        inner = [(O.PUSH_TRY, "ih"), *raising(err), (O.LABEL, "ih"), (O.RAISE, 0),
                 (O.POP_TRY, None)]
        rows = try_rows(inner, [(O.CALL_FAST, (0, 0))])
        self.assertIs(run(rows, S, probe=seen), err)

    def test_selecting_handler_passes_other_exceptions_on(self):
        handler = [(O.CONST, KeyError), (O.CHECK_EXCEPTION, "other"), (O.CONST, "key"),
                   (O.JUMP, "end"), (O.LABEL, "other"), (O.RAISE, 0)]
        for exc, want in [(KeyError("k"), "key"), (ValueError("v"), ValueError)]:
            with self.subTest(exc=type(exc).__name__):
                rows = try_rows(raising(exc), handler)
                if want is ValueError:
                    with self.assertRaises(ValueError) as cm:
                        run(rows)
                    self.assertIs(cm.exception, exc)
                else:
                    self.assertEqual(run(rows), want)

    def test_context_and_cause_as_the_host_builds_them(self):
        first = ValueError("first")

        def fails():
            raise KeyError("second")

        def fails_from():
            raise KeyError("third") from TypeError("cause")

        class Plain:
            pass

        # A missing attribute, on an instance and on a builtin object, read
        # by the fused and the stack forms, is raised in the handler too.
        missing = [("missing attribute, " + form, rows, AttributeError)
                   for slot in (3, 4)
                   for form, rows in (("fused %d" % slot, [(O.FAST_ATTR, (slot, "missing", 0, 0))]),
                                      ("stack %d" % slot, [(O.FAST, slot), (O.ATTR, "missing")]))]
        for name, handler, error in [("compiled raise", raising(KeyError("second")), KeyError),
                                     ("host raise", [(O.CALL_FAST, (1, 0))], KeyError),
                                     ("host raise from", [(O.CALL_FAST, (2, 0))], KeyError),
                                     *missing]:
            with self.subTest(name):
                rows = try_rows(raising(first), handler)
                nspec = spec(local=("probe", "fails", "fails_from", "plain", "builtin"))
                with self.assertRaises(error) as cm:
                    run(rows, nspec, fails=fails, fails_from=fails_from, plain=Plain(),
                        builtin=object())
                self.assertIs(cm.exception.__context__, first)
                if name == "host raise from":
                    self.assertIsInstance(cm.exception.__cause__, TypeError)
                    self.assertTrue(cm.exception.__suppress_context__)
                else:
                    self.assertIsNone(cm.exception.__cause__)
                self.assertIsNone(first.__context__)

    def test_a_cleared_try_catches_nothing(self):
        rows = [(O.PUSH_TRY, "h"), (O.CLEAR_TRY, None), *raising(ValueError("late")),
                (O.LABEL, "h"), (O.CONST, "caught"), (O.POP_TRY, None), (O.RETURN, 1)]
        with self.assertRaisesRegex(ValueError, "^late$"):
            run(rows)

    def test_return_from_the_handler_gives_the_handled_exception_back(self):
        rows = try_rows(raising(ValueError("x")), [(O.CONST, "early"), (O.RETURN, 1)])
        self.assertEqual(run(rows), "early")
        self.assertIsNone(sys.exception())

    def test_errors_of_a_callee_are_caught_with_its_record(self):
        callee = fn(raising(ValueError("deep")), name="callee")
        rows = try_rows([(O.CALL_FAST, (1, 0))], [(O.CALL_FAST, (0, 0))])
        exc = run(rows, S, probe=seen, f=callee)
        self.assertIsInstance(exc, ValueError)
        records = exc.__qelvani_dynchain__
        # The callee was popped on the way; the frame of the handler is
        # recorded too, innermost first.
        self.assertEqual([(r["name"], r["crossed"]) for r in records],
                         [("callee", True), ("<anon>", True)])

    def test_clear_try_outside_a_try(self):
        with self.assertRaisesRegex(RuntimeError, "^CLEAR_TRY: top is not a TRY region$"):
            run([(O.CLEAR_TRY, None), (O.RETURN, 0)])


class TracebackTest(unittest.TestCase):
    def test_compiled_frames_show_through_extents(self):
        # main -> (loop, try whose handler re-raises) -> f -> (finally) -> g raises.
        g = fn(raising(ValueError("bottom")), name="g")
        f_rows = [(O.PUSH_FINALLY, "fin"), (O.CALL_FAST, (0, 0)), (O.CLEAR_FINALLY, None),
                  (O.LABEL, "fin"), (O.POP_FINALLY, None), (O.RETURN, 1)]
        f = lib.function(code(f_rows, spec(local=("g",)), name="f", filename="prog.q"),
                         namespace(), lib.FormalsSpec(("g",)))
        main = [(O.PUSH_LOOP, None), (O.PUSH_TRY, "h"), (O.FAST, 2), (O.CALL_FAST, (1, 1)),
                (O.LABEL, "h"), (O.RAISE, 0), (O.POP_TRY, None), (O.BREAK, 1), (O.POP_LOOP, None),
                (O.RETURN, 1)]
        # Caught by hand: assertRaises drops the traceback.
        try:
            run(main, S, f=f, g=g, name="main", filename="prog.q")
        except ValueError as caught:
            exc = caught
        else:
            self.fail("no ValueError")
        self.assertEqual([(r["name"], r["crossed"]) for r in exc.__qelvani_dynchain__],
                         [("g", True), ("f", True), ("main", True)])
        text = "".join(traceback.format_exception(exc))
        names = [line.split(", in ")[1] for line in text.splitlines()
                 if line.startswith('  File "prog.q"')]
        self.assertEqual(names, ["main", "f", "g"])
        native = [frame.f_globals.get("__name__") for frame, _ in traceback.walk_tb(exc.__traceback__)]
        self.assertEqual(native.count("qelvani.native"), 3)

    def test_generator_exit_leaves_without_records(self):
        with self.assertRaises(GeneratorExit) as cm:
            run(raising(GeneratorExit), filename="prog.q")
        self.assertFalse(hasattr(cm.exception, "__qelvani_dynchain__"))

    def test_records_a_handler_added_are_marked_but_only_sound_ones_traced(self):
        # Host code in the handler adds records to the list; at the boundary
        # every untraced one is marked, a record without a str filename or a
        # line gets no synthetic frame, a non-record is passed over (it stays
        # in the list, which the boundary extends), and the re-raising frame
        # keeps its single record.
        def tamper():
            records = sys.exception().__qelvani_dynchain__
            records += [{"name": "bad", "filename": 5, "line": 1, "traced": False},
                        {"name": "no line", "filename": "x.q", "traced": False},
                        {"name": "good", "filename": "g.q", "line": 7, "traced": False},
                        "not a record"]
        rows = try_rows(raising(ValueError), [(O.CALL_FAST, (0, 0)), (O.RAISE, 0)])
        try:
            run(rows, S, probe=tamper, name="main", filename="main.q")
        except ValueError as caught:
            exc = caught  # assertRaises would drop the traceback
        else:
            self.fail("no ValueError")
        records = exc.__qelvani_dynchain__
        self.assertEqual(records[-1], "not a record")
        self.assertEqual([(r["name"], r["traced"]) for r in records[:-1]],
                         [("main", True), ("bad", True), ("no line", True), ("good", True)])
        native = [(frame.f_code.co_filename, frame.f_code.co_name, frame.f_lineno)
                  for frame, _ in traceback.walk_tb(exc.__traceback__)
                  if frame.f_globals.get("__name__") == "qelvani.native"]
        self.assertEqual(native, [("g.q", "good", 7), ("main.q", "main", 0)])

    def test_every_region_kind_between_the_frames(self):
        # f calls g inside one region of each kind; the error leaves both
        # frames with a record and a synthetic frame each, outermost first.
        inner = spec(local=("a",), closure=("g",))
        call = [(O.CALL_VAR, ("g", 0))]
        regions = {
            "loop": [(O.PUSH_LOOP, None), *call, (O.BREAK, 1), (O.POP_LOOP, None)],
            "foreach": [(O.CONST, [1]), (O.PUSH_FOREACH, None), *call, (O.BREAK, 1),
                        (O.POP_FOREACH, None)],
            "ns": [(O.PUSH_NS, (inner, None)), *call, (O.POP_NS, None)],
            "collect": [(O.PUSH_COLLECT, inner), *call, (O.POP_COLLECT, None)],
            "finally": [(O.PUSH_FINALLY, "fin"), *call, (O.CLEAR_FINALLY, None),
                        (O.LABEL, "fin"), (O.POP_FINALLY, None)],
        }
        g = fn(raising(ValueError), name="g")  # a fresh exception each run
        for kind, rows in regions.items():
            with self.subTest(kind):
                fspec = spec(local=("g",))
                f = lib.function(code(rows + [(O.RETURN, 1)], fspec, name="f", filename="f.q"),
                                 namespace(), lib.FormalsSpec(("g",)))
                try:
                    run([(O.FAST, 2), (O.CALL_FAST, (1, 1)), (O.RETURN, 1)], S, f=f, g=g,
                        name="main", filename="main.q")
                except ValueError as caught:
                    exc = caught
                else:
                    self.fail("no ValueError")
                self.assertEqual([(r["name"], r["crossed"]) for r in exc.__qelvani_dynchain__],
                                 [("g", True), ("f", True), ("main", False)])
                files = [(frame.f_code.co_filename, frame.f_code.co_name)
                         for frame, _ in traceback.walk_tb(exc.__traceback__)
                         if frame.f_globals.get("__name__") == "qelvani.native"]
                self.assertEqual(files, [("main.q", "main"), ("f.q", "f"), ("prog.q", "g")])


class HandledExceptionTest(unittest.TestCase):
    def test_check_exception_matches_what_the_host_sees_handled(self):
        # Compiled code run from a host generator resumed in an except block
        # sees the block's exception through the generator's empty entry of
        # the exception stack; run from the block itself, the drive swaps its
        # own (none) in. CHECK_EXCEPTION agrees with sys.exception() each time.
        rows = [(O.CALL_FAST, (0, 0)), (O.CONST, KeyError), (O.CHECK_EXCEPTION, "no"),
                (O.CONST, "match"), (O.BUILD_LIST, 2), (O.RETURN, 1),
                (O.LABEL, "no"), (O.CONST, "none"), (O.BUILD_LIST, 2), (O.RETURN, 1)]

        def compiled():
            return run(rows, S, probe=sys.exception)

        def from_generator():
            yield compiled()

        outer = KeyError("outer")
        try:
            raise outer
        except KeyError:
            in_generator = next(from_generator())
            in_block = compiled()
        self.assertEqual(in_generator, [outer, "match"])
        self.assertEqual(in_block, [None, "none"])
        self.assertEqual(compiled(), [None, "none"])


class TryLeakTest(unittest.TestCase, LeakCheck):
    def test_caught_and_escaping_raises_leak_nothing(self):
        cases = [("caught", try_rows(raising(ValueError), [(O.CALL_FAST, (0, 0))])),
                 ("reraised", try_rows(raising(ValueError), [(O.RAISE, 0)])),
                 ("new in handler", try_rows(raising(ValueError), raising(KeyError)))]
        for name, rows in cases:
            expr = expression(rows, S, probe=seen)

            def once():
                try:
                    drive(expr())
                except (ValueError, KeyError):
                    pass
            with self.subTest(name):
                self.assertNoLeak(once, repeat=2000)

    def test_values_the_body_leaves_go_with_the_region(self):
        # POP_TRY moves the top value to the block below, which keeps what it
        # held; the other values the body left on the region's own segment
        # (a few, or enough to outgrow its inline slots) are dropped.
        for extra in (0, 3, 20):
            body = [*[(O.BUILD_LIST, 0)] * extra, (O.CONST, "top")]
            rows = [(O.BUILD_LIST, 0), *try_rows(body, [(O.CONST, "h")])[:-1],
                    (O.BUILD_LIST, 2), (O.RETURN, 1)]
            expr = expression(rows, S, probe=seen)
            with self.subTest(extra=extra):
                self.assertEqual(drive(expr()), [[], "top"])
                self.assertNoLeak(lambda: drive(expr()), repeat=2000)


if __name__ == "__main__":
    unittest.main()
