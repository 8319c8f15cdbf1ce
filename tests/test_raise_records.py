"""What raised errors carry: the `__qelvani_dynchain__` records of the compiled
frames they passed and the synthetic "qelvani.native" frames in their
tracebacks, as handler code sees them while it runs and as the caller of the
drive sees them when they leave it.

Each case describes the exception completely (records with every key and
value in order, every traceback entry, context and cause) and compares that
description with a table, so that any change in how the records, frames or
tracebacks are made shows as a difference. Frame ids are numbered by first
appearance within one description.
"""

import builtins
import gc
import os
import sys
import types
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, namespace, run, spec
from tests.support import REPO, LeakCheck, native_tb

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

S = spec(local=("probe", "f", "d", "k", "acc"))
RECORD_KEYS = ["name", "filename", "line", "col", "pc", "crossed", "frame", "traced"]


class Describe:
    """Turns an exception into plain data: its records, its traceback entries
    (("host", name) for a host frame, ("native", file, name, line, trace) for
    a synthetic one, trace telling whether the frame's `__qelvani_trace__` is
    the exception's records list), its context and its cause."""

    def __init__(self, testcase):
        self.t = testcase
        self.ids = {}

    def frame_id(self, value):
        self.t.assertIs(type(value), int)
        return "#%d" % self.ids.setdefault(value, len(self.ids))

    def record(self, rec):
        """A record as a tuple; "traced" is None in a record that has no
        synthetic frame yet."""
        if type(rec) is not dict:
            return ("not a record", rec)
        if list(rec) not in (RECORD_KEYS, RECORD_KEYS[:-1]):
            return tuple(rec.items())
        for key, kind in (("line", int), ("col", int), ("pc", int), ("crossed", bool),
                          ("traced", bool)):
            if key in rec:
                self.t.assertIs(type(rec[key]), kind, key)
        return (rec["name"], rec["filename"], rec["line"], rec["col"], rec["pc"],
                rec["crossed"], self.frame_id(rec["frame"]), rec.get("traced"))

    def entry(self, tb, records):
        f = tb.tb_frame
        if f.f_globals.get("__name__") != "qelvani.native":
            return ("host", f.f_code.co_name)
        self.t.assertEqual(list(f.f_globals), ["__name__", "__qelvani_trace__"])
        self.t.assertIs(type(f.f_globals), dict)
        self.t.assertEqual((tb.tb_lineno, f.f_lineno), (f.f_code.co_firstlineno,) * 2)
        self.t.assertIsNone(f.f_back)
        self.t.assertIsNone(f.f_trace)
        self.t.assertIs(f.f_builtins, builtins.__dict__)
        trace = f.f_globals["__qelvani_trace__"]
        self.t.assertIs(type(trace), list)
        return ("native", f.f_code.co_filename, f.f_code.co_name, f.f_lineno,
                trace is records)

    def exc(self, e, depth=1):
        if e is None:
            return None
        records = vars(e).get("__qelvani_dynchain__")
        out = {"type": type(e).__name__, "args": e.args,
               "records": [self.record(r) for r in records] if type(records) is list else records,
               "tb": []}
        tb = e.__traceback__
        while tb is not None:
            out["tb"].append(self.entry(tb, records))
            tb = tb.tb_next
        if depth:
            out["context"] = self.exc(e.__context__, depth - 1)
            out["cause"] = self.exc(e.__cause__, depth - 1)
            out["suppress"] = e.__suppress_context__
        return out


def try_rows(body, handler, after=()):
    """try body; on a raise the handler rows; the try form's value returned."""
    return [(O.PUSH_TRY, "h"), *body, (O.CLEAR_TRY, None), (O.JUMP, "end"),
            (O.LABEL, "h"), *handler, (O.LABEL, "end"), (O.POP_TRY, None), *after, (O.RETURN, 1)]


def at(line, col, *rows):
    return [(O.POSITION, (line, col)), *rows]


def raising(exc, line):
    """Raises a new exc_type(*args) for exc = (exc_type, *args) at the line,
    or the exception object or class exc itself."""
    if type(exc) is tuple:
        cls, *args = exc
        return at(line, 1, (O.CONST, cls), *[(O.CONST, a) for a in args], (O.CALL, len(args)),
                  (O.RAISE, 1))
    return at(line, 1, (O.CONST, exc), (O.RAISE, 1))


def compiled(rows, name, filename="lib.q"):
    return lib.function(code(rows, spec(), name=name, filename=filename), namespace(),
                        lib.FormalsSpec(()))


def host_raises():
    raise KeyError("host")


def host_raises_from():
    raise KeyError("host") from TypeError("cause")


CALL_PROBE = [(O.CALL_FAST, (0, 0))]
CALL_F = (O.CALL_FAST, (1, 0))
CALLEE = compiled(raising((ValueError, "deep"), 9), "callee")
TWO_DEEP = compiled(at(2, 1, (O.CONST, compiled(raising((ValueError, "deep"), 9), "inner")),
                       (O.CALL, 0), (O.RETURN, 1)), "outer")

# Records as (name, file, line, col, pc, crossed, frame, traced), and
# synthetic frames as described above.
MAIN_3 = ("main", "main.q", 3, 1, 4, True, "#0", True)
NATIVE_MAIN_3 = ("native", "main.q", "main", 3, True)
DRIVE = [("host", "outcome"), ("host", "run"), ("host", "drive")]


def caught(exc_type, args, records, tb, context=None, cause=None, suppress=False):
    return {"type": exc_type, "args": args, "records": records, "tb": tb,
            "context": context, "cause": cause, "suppress": suppress}


CASES = [
    # name, rows, bindings, expected ("handler", what the handler saw) or
    # ("raise", what left the drive)
    ("caught in its frame", try_rows(raising((ValueError, "v"), 3), CALL_PROBE), {},
     ("handler", caught("ValueError", ("v",), [MAIN_3], [NATIVE_MAIN_3]))),
    ("class raised and caught", try_rows(raising(ValueError, 4), CALL_PROBE), {},
     ("handler", caught("ValueError", (), [("main", "main.q", 4, 1, 2, True, "#0", True)],
                        [("native", "main.q", "main", 4, True)]))),
    ("caught after a callee", try_rows(at(5, 2, CALL_F), CALL_PROBE), {"f": CALLEE},
     ("handler", caught("ValueError", ("deep",),
                        [("callee", "lib.q", 9, 1, 3, True, "#0", True),
                         ("main", "main.q", 5, 2, 1, True, "#1", True)],
                        [("native", "main.q", "main", 5, True),
                         ("native", "lib.q", "callee", 9, True)]))),
    ("caught after two callees", try_rows(at(5, 2, CALL_F), CALL_PROBE), {"f": TWO_DEEP},
     ("handler", caught("ValueError", ("deep",),
                        [("inner", "lib.q", 9, 1, 3, True, "#0", True),
                         ("outer", "lib.q", 2, 1, 1, True, "#1", True),
                         ("main", "main.q", 5, 2, 1, True, "#2", True)],
                        [("native", "main.q", "main", 5, True),
                         ("native", "lib.q", "outer", 2, True),
                         ("native", "lib.q", "inner", 9, True)]))),
    ("caught in the handler of another",
     try_rows(raising((KeyError, "outer"), 2),
              [(O.PUSH_TRY, "ih"), *raising((ValueError, "inner"), 4), (O.LABEL, "ih"),
               *CALL_PROBE, (O.POP_TRY, None)]), {},
     ("handler", caught("ValueError", ("inner",), [("main", "main.q", 4, 1, 11, True, "#0", True)],
                        [("native", "main.q", "main", 4, True)],
                        context={"type": "KeyError", "args": ("outer",),
                                 "records": [("main", "main.q", 2, 1, 4, True, "#0", True)],
                                 "tb": [("native", "main.q", "main", 2, True)]}))),
    ("host raise caught", try_rows(at(3, 1, CALL_F), CALL_PROBE), {"f": host_raises},
     ("handler", caught("KeyError", ("host",), [("main", "main.q", 3, 1, 1, True, "#0", True)],
                        [("native", "main.q", "main", 3, True), ("host", "host_raises")]))),
    ("item miss caught", try_rows(at(3, 4, (O.FAST_ITEM_FAST, (2, 3, 0, 0))), CALL_PROBE),
     {"d": {}, "k": "nope"},
     ("handler", caught("KeyError", ("nope",), [("main", "main.q", 3, 4, 1, True, "#0", True)],
                        [("native", "main.q", "main", 3, True)]))),
    ("item miss uncaught", at(3, 4, (O.FAST_ITEM_FAST, (2, 3, 0, 0)), (O.RETURN, 1)),
     {"d": {}, "k": "nope"},
     ("raise", caught("KeyError", ("nope",), [("main", "main.q", 3, 4, 0, False, "#0", True)],
                      [*DRIVE, ("native", "main.q", "main", 3, True)]))),
    ("uncaught three deep", at(5, 2, CALL_F, (O.RETURN, 1)), {"f": TWO_DEEP},
     ("raise", caught("ValueError", ("deep",),
                      [("inner", "lib.q", 9, 1, 3, True, "#0", True),
                       ("outer", "lib.q", 2, 1, 1, True, "#1", True),
                       ("main", "main.q", 5, 2, 0, False, "#2", True)],
                      [*DRIVE, ("native", "main.q", "main", 5, True),
                       ("native", "lib.q", "outer", 2, True),
                       ("native", "lib.q", "inner", 9, True)]))),
    # Caught and raised again: the frames recorded when the error was caught
    # keep the place of the first raise; the boundary adds its records to the
    # same list, which every synthetic frame holds.
    ("re-raised out", try_rows(raising((ValueError, "v"), 3), at(6, 1, (O.RAISE, 0))), {},
     ("raise", caught("ValueError", ("v",), [MAIN_3],
                      [*DRIVE, ("native", "main.q", "main", 3, True)]))),
    ("re-raised out from a callee", try_rows(at(5, 2, CALL_F), at(7, 1, (O.RAISE, 0))),
     {"f": CALLEE},
     ("raise", caught("ValueError", ("deep",),
                      [("callee", "lib.q", 9, 1, 3, True, "#0", True),
                       ("main", "main.q", 5, 2, 1, True, "#1", True)],
                      [*DRIVE, ("native", "main.q", "main", 5, True),
                       ("native", "lib.q", "callee", 9, True)]))),
    ("host raise from, re-raised", try_rows(at(3, 1, CALL_F), at(6, 1, (O.RAISE, 0))),
     {"f": host_raises_from},
     ("raise", caught("KeyError", ("host",), [("main", "main.q", 3, 1, 1, True, "#0", True)],
                      [*DRIVE, ("native", "main.q", "main", 3, True),
                       ("host", "host_raises_from")],
                      cause={"type": "TypeError", "args": ("cause",), "records": None,
                             "tb": []}, suppress=True))),
    ("through a finally",
     [(O.PUSH_FINALLY, "fin"), *raising((ValueError, "v"), 3), (O.CLEAR_FINALLY, None),
      (O.LABEL, "fin"), *at(5, 1, *CALL_PROBE), (O.POP, 1), (O.POP_FINALLY, None), (O.RETURN, 1)],
     {}, ("raise", caught("ValueError", ("v",), [MAIN_3],
                          [*DRIVE, ("native", "main.q", "main", 3, True)]))),
    ("new error in the handler", try_rows(raising((ValueError, "v"), 3), raising((KeyError, "k"), 6)),
     {},
     ("raise", caught("KeyError", ("k",), [("main", "main.q", 6, 1, 10, False, "#0", True)],
                      [*DRIVE, ("native", "main.q", "main", 6, True)],
                      context={"type": "ValueError", "args": ("v",), "records": [MAIN_3],
                               "tb": [NATIVE_MAIN_3]}))),
    ("host error in the handler", try_rows(raising((ValueError, "v"), 3), at(6, 1, CALL_F)),
     {"f": host_raises},
     ("raise", caught("KeyError", ("host",), [("main", "main.q", 6, 1, 7, False, "#0", True)],
                      [*DRIVE, ("native", "main.q", "main", 6, True), ("host", "host_raises")],
                      context={"type": "ValueError", "args": ("v",), "records": [MAIN_3],
                               "tb": [NATIVE_MAIN_3]}))),
]


def outcome(rows, **bindings):
    """("handler", description) of what the probe saw, or ("raise",
    description) of the error that left the drive."""
    seen = []
    bindings.setdefault("probe", lambda: seen.append(sys.exception()))
    try:
        run(rows, S, name="main", filename="main.q", **bindings)
    except BaseException as exc:  # the outcome is what is compared
        return "raise", exc
    return "handler", seen[-1]


class RecordsTest(unittest.TestCase):
    maxDiff = None

    def describe(self, exc):
        return Describe(self).exc(exc)

    def test_what_handlers_and_callers_see(self):
        for name, rows, bindings, (where, want) in CASES:
            with self.subTest(name):
                got_where, exc = outcome(rows, **bindings)
                self.assertEqual(got_where, where)
                self.assertEqual(self.describe(exc), want)

    def test_each_pass_of_a_loop_makes_its_own_records_and_frames(self):
        # (while (< acc 3) (try (raise (ValueError acc)) (except (probe))) (incf acc)):
        # every caught exception has its own list, records and synthetic
        # frame, equal to the others but for the raised value, and keeps them
        # after the drive.
        kept = []
        body = [(O.PUSH_TRY, "h"), (O.CONST, ValueError), (O.FAST, 4), (O.CALL, 1), (O.RAISE, 1),
                (O.LABEL, "h"), (O.CALL_FAST, (0, 0)), (O.POP_TRY, None), (O.POP, 1),
                (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 4, 1, 0))]
        rows = [(O.POSITION, (8, 2)), (O.FAST_STORE_CONST, (4, 0, 0, 0)), (O.LABEL, "top"),
                (O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 4, 3, "done")),
                *body, (O.JUMP, "top"), (O.LABEL, "done"), (O.CONST, None), (O.RETURN, 1)]
        run(rows, S, probe=lambda: kept.append(sys.exception()), name="main", filename="main.q")
        self.assertEqual([e.args for e in kept], [(0,), (1,), (2,)])
        views = [self.describe(e) for e in kept]
        for view in views:
            self.assertEqual(view["records"], [("main", "main.q", 8, 2, 6, True, "#0", True)])
            self.assertEqual(view["tb"], [("native", "main.q", "main", 8, True)])
        lists = [e.__qelvani_dynchain__ for e in kept]
        frames = [e.__traceback__.tb_frame for e in kept]
        self.assertEqual(len({id(x) for x in lists + frames}), 6)
        self.assertEqual(len({id(x[0]) for x in lists}), 3)
        self.assertEqual(len({x[0]["frame"] for x in lists}), 1)

    def test_containers_have_the_size_that_stores_give_them(self):
        # Byte sizes of the containers as key-by-key stores made them: a
        # record presized for its eight keys, a one-key instance dictionary,
        # a records list made with its first record in place (and grown by
        # appends, the boundary's among them), the frame's two globals. The
        # records are not tracked by the collector, the others are.
        cases = [("caught", try_rows(raising((ValueError, "v"), 3), CALL_PROBE), {}, 64, 64),
                 ("callee caught", try_rows(at(5, 2, CALL_F), CALL_PROBE), {"f": CALLEE},
                  120, 120),
                 ("left", raising((ValueError, "v"), 3), {}, 88, 88),
                 ("re-raised", try_rows(raising((ValueError, "v"), 3), [(O.RAISE, 0)]), {},
                  64, 64)]
        for name, rows, bindings, list_size, trace_size in cases:
            with self.subTest(name):
                _, exc = outcome(rows, **bindings)
                records = exc.__qelvani_dynchain__
                tb = exc.__traceback__
                while tb.tb_frame.f_globals.get("__name__") != "qelvani.native":
                    tb = tb.tb_next
                g = tb.tb_frame.f_globals
                self.assertEqual([sys.getsizeof(x) for x in (records[0], vars(exc), records, g,
                                                             g["__qelvani_trace__"])],
                                 [352, 184, list_size, 184, trace_size])
                self.assertEqual([gc.is_tracked(x) for x in (records[0], vars(exc), records, g)],
                                 [False, True, True, True])

    def test_exception_classes_that_take_part_in_attribute_access(self):
        # A class that overrides how attributes are set or read is asked
        # through its methods, as often as plain attribute access asks it.
        log = []

        class Setting(Exception):
            def __setattr__(self, name, value):
                log.append(("set", name))
                super().__setattr__(name, value)

        class Reading(Exception):
            def __getattribute__(self, name):
                if name.startswith("__qelvani"):
                    log.append(("get", name))
                return super().__getattribute__(name)

        # (class, rows, what the class is asked)
        cases = [(Setting, CALL_PROBE, ["set"]), (Setting, [(O.RAISE, 0)], ["set"]),
                 (Reading, CALL_PROBE, ["get", "get"]), (Reading, [(O.RAISE, 0)], ["get"] * 4)]
        for cls, handler, want in cases:
            with self.subTest(cls.__name__, handler=handler):
                del log[:]
                _, exc = outcome(try_rows(raising((cls, "x"), 3), handler))
                self.assertEqual(log, [(w, "__qelvani_dynchain__") for w in want])
                self.assertEqual(self.describe(exc)["records"], [MAIN_3])

    def test_an_exception_raised_again_keeps_what_it_carries(self):
        # One exception object raised by two drives in turn: the second adds
        # its frame's record after the first's and its synthetic frame in
        # front; a records attribute that is not a list is replaced.
        for preset in (None, "junk"):
            with self.subTest(preset=preset):
                err = ValueError("again")
                if preset is not None:
                    err.__qelvani_dynchain__ = preset
                w1, e1 = outcome(raising(err, 3))
                w2, e2 = outcome(try_rows(raising(err, 7), CALL_PROBE))
                self.assertEqual((w1, w2), ("raise", "handler"))
                self.assertIs(e1, e2)
                view = self.describe(e2)
                self.assertEqual(view["records"], [("main", "main.q", 3, 1, 1, False, "#0", True),
                                                   ("main", "main.q", 7, 1, 2, True, "#1", True)])
                self.assertEqual(view["tb"], [("native", "main.q", "main", 7, True), *DRIVE,
                                              ("native", "main.q", "main", 3, True)])


COUNT = [(O.FAST_INPLACE_CONST, (lib.Operand.ADD, 4, 1, 0))]


def counting_try(body, count=COUNT, cls=ValueError, cls_slot=None):
    """try body; (except cls count); the value None: a handler that cannot
    look at its exception when count is a numeric update of slot acc. With
    cls_slot the handler reads the class from that slot instead."""
    load = (O.CONST, cls) if cls_slot is None else (O.FAST, cls_slot)
    handler = [load, (O.CHECK_EXCEPTION, "other"), *count, (O.CONST, None),
               (O.JUMP, "end"), (O.LABEL, "other"), *at(6, 1, (O.RAISE, 0))]
    return try_rows(body, handler)


def result(rows, **bindings):
    """("value", v) of the run, or ("raise", exc) of the error that left it."""
    bindings.setdefault("probe", lambda: None)
    try:
        return "value", run(rows, S, name="main", filename="main.q", **bindings)
    except BaseException as exc:  # the outcome is what is compared
        return "raise", exc


class HandlersThatDoNotLookTest(unittest.TestCase):
    """A handler that cannot look at its exception before its region closes
    leaves the records to be made when something could look. Whatever looks
    (host code at a poll, a raise in the handler, an exception class or a
    slot value that takes part, a watcher of function objects) sees what the
    records made at the catch would show."""

    maxDiff = None

    def describe(self, exc):
        return Describe(self).exc(exc)

    def test_a_poll_after_the_catch_sees_the_records(self):
        # Two sets and the exception, made in the try body, schedule a
        # collection; the poll right after the catch runs it, and a collector
        # callback looks at the handled exception. It sees the records, as a
        # handler calling the host sees them.
        seen = []

        def look(phase, info):
            exc = sys.exception()
            if phase == "start" and isinstance(exc, ValueError):
                seen.append(self.describe(exc))

        body = [(O.CONST, set), (O.CALL, 0), (O.CONST, set), (O.CALL, 0),
                *raising((ValueError, "v"), 3)]
        want = caught("ValueError", ("v",), [("main", "main.q", 3, 1, 8, True, "#0", True)],
                      [NATIVE_MAIN_3])
        threshold = gc.get_threshold()
        gc.callbacks.append(look)
        try:
            for count in (COUNT, [*CALL_PROBE, *COUNT]):
                for cls_slot in (None, 1):
                    with self.subTest(looks=len(count) > 1, cls_slot=cls_slot):
                        del seen[:]
                        gc.set_threshold(1)
                        try:
                            result(counting_try(body, count, cls_slot=cls_slot), acc=0,
                                   f=ValueError)
                        finally:
                            gc.set_threshold(*threshold)
                        self.assertEqual(seen[:1], [want])
        finally:
            gc.callbacks.remove(look)

    def test_a_signal_handler_sees_the_records(self):
        # A signal simulated by a host call in the try body is handled at the
        # poll right after the catch.
        import _thread
        import signal
        seen = []

        def on_signal(signum, frame):
            seen.append(self.describe(sys.exception()))

        old = signal.signal(signal.SIGUSR1, on_signal)
        try:
            body = [*at(2, 1, (O.CONST, signal.SIGUSR1), (O.CALL_FAST, (1, 1)), (O.POP, 1)),
                    *raising((ValueError, "v"), 3)]
            where, _ = result(counting_try(body), acc=0, f=_thread.interrupt_main)
        finally:
            signal.signal(signal.SIGUSR1, old)
        self.assertEqual(where, "value")
        self.assertEqual(seen, [caught("ValueError", ("v",), [("main", "main.q", 3, 1, 7, True, "#0", True)],
                                       [NATIVE_MAIN_3])])

    def test_a_raise_in_the_handler_chains_the_records(self):
        # The handler's update fails (a division by zero) or the handler
        # raises the exception again (it does not match): what leaves the
        # drive carries the records the catch would have made, whether the
        # handler could look or not.
        divide = [(O.FAST_INPLACE_CONST, (lib.Operand.TRUE_DIVIDE, 4, 0, 0))]
        first = {"type": "ValueError", "args": ("v",), "records": [MAIN_3], "tb": [NATIVE_MAIN_3]}
        body = raising((ValueError, "v"), 3)
        for looks in (False, True):
            probe = CALL_PROBE if looks else []
            with self.subTest(looks=looks):
                _, exc = result(counting_try(body, [*probe, *divide]), acc=1)
                view = self.describe(exc)
                self.assertEqual((view["type"], view["context"]), ("ZeroDivisionError", first))
                for cls_slot in (None, 1):
                    _, exc = result(counting_try(body, [*probe, *COUNT], cls=KeyError, cls_slot=cls_slot),
                                    acc=1, f=KeyError)
                    self.assertEqual(self.describe(exc)["records"], [MAIN_3])
                    self.assertEqual(self.describe(exc)["tb"][-1], ("native", "main.q", "main", 3, True))

    def test_what_takes_part_in_the_handler_sees_the_records(self):
        # A slot whose value computes in host code, an exception class that
        # keeps its instances' dictionaries, and an exception held elsewhere:
        # each sees the records.
        seen = []

        class Counter:
            def __iadd__(self, n):
                seen.append(Describe(self_test).exc(sys.exception()))
                return self

        class Kept(Exception):
            dicts = []

            def __init__(self, *args):
                super().__init__(*args)
                self.note = "kept"
                Kept.dicts.append(self.__dict__)

        self_test = self
        result(counting_try(raising((ValueError, "v"), 3)), acc=Counter())
        self.assertEqual(seen, [caught("ValueError", ("v",), [MAIN_3], [NATIVE_MAIN_3])])
        result(counting_try(raising((Kept, "k"), 3), cls=Kept), acc=0)
        self.assertEqual([d["__qelvani_dynchain__"][0]["line"] for d in Kept.dicts], [3])
        held = ValueError("held")
        result(counting_try(raising(held, 3)), acc=0)
        self.assertEqual(self.describe(held)["records"],
                         [("main", "main.q", 3, 1, 2, True, "#0", True)])

    def test_a_finaliser_of_the_dying_exception_sees_the_records(self):
        # The handler lets the exception go; its class's finaliser (its own
        # or a base's) runs when the region closes and sees the records and
        # the synthetic frame, raised in the frame or in a callee.
        seen = []
        self_test = self

        class Dying(ValueError):
            def __del__(self):
                seen.append(Describe(self_test).exc(self))

        class Inherits(Dying):
            pass

        callee = compiled(raising((Inherits, "deep"), 9), "callee")
        cases = [
            ("own finaliser", raising((Dying, "v"), 3), {},
             caught("Dying", ("v",), [MAIN_3], [NATIVE_MAIN_3])),
            ("a base's finaliser", raising((Inherits, "v"), 3), {},
             caught("Inherits", ("v",), [MAIN_3], [NATIVE_MAIN_3])),
            ("raised in a callee", at(5, 2, CALL_F), {"f": callee},
             caught("Inherits", ("deep",), [("callee", "lib.q", 9, 1, 3, True, "#0", True),
                                            ("main", "main.q", 5, 2, 1, True, "#1", True)],
                    [("native", "main.q", "main", 5, True), ("native", "lib.q", "callee", 9, True)])),
        ]
        for label, body, bindings, want in cases:
            with self.subTest(label):
                del seen[:]
                self.assertEqual(result(counting_try(body), acc=0, **bindings), ("value", None))
                gc.collect()
                self.assertEqual(seen, [want])

    @unittest.skipUnless(hasattr(sys, "_getframe"), "needs the host's test API")
    def test_a_function_watcher_sees_every_synthetic_frame(self):
        # A synthetic frame makes a function; with a watcher of functions the
        # records are made at each catch, so the watcher sees one function
        # made for every exception caught.
        try:
            import _testcapi
        except ImportError:
            self.skipTest("no _testcapi")
        made = []

        def watcher(event, func, new_value):
            if event == _testcapi.PYFUNC_EVENT_CREATE and func.__code__.co_filename == "main.q":
                made.append(func.__code__.co_name)

        rows = [(O.FAST_STORE_CONST, (4, 0, 0, 0)), (O.LABEL, "top"),
                (O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 4, 3, "done")),
                *counting_try(raising((ValueError, "v"), 3))[:-1], (O.POP, 1), (O.JUMP, "top"),
                (O.LABEL, "done"), (O.FAST, 4), (O.RETURN, 1)]
        wid = _testcapi.add_func_watcher(watcher)
        try:
            self.assertEqual(run(rows, S, name="main", filename="main.q"), 3)
        finally:
            _testcapi.clear_func_watcher(wid)
        self.assertEqual(made, ["main"] * 3)


# ---------------------------------------------------------------------------
# Raised in a callee, caught in the caller

class Inflight(ValueError):
    """What the cross-frame cases raise; a watcher finds it in flight."""


class Watcher:
    """Released when the raise walk pops the frame that holds it (in a local
    or on its stack): describes, at that moment, every Inflight exception
    the collector finds that the test does not hold itself, the one in
    flight."""

    seen = []
    held = []

    def __del__(self):
        held = [x for kept in Watcher.held for x in kept]
        for obj in gc.get_objects():
            if type(obj) is Inflight and not any(obj is x for x in held):
                Watcher.seen.append(Describe(unittest.TestCase()).exc(obj))


def callee(rows, name, local=()):
    nspec = spec(local=local)
    return lib.function(code(rows, nspec, name=name, filename="lib.q"), namespace(nspec),
                        lib.FormalsSpec(()))


def calling(target, name, line, before=(), after=(), local=()):
    """A function that calls target at the line, with rows before and after
    the call."""
    return callee([*before, *at(line, 2, (O.CONST, target), (O.CALL, 0)), *after, (O.RETURN, 1)],
                  name, local)


BOTTOM = callee(at(9, 1, (O.CONST, Inflight), (O.CONST, "deep"), (O.CALL, 1), (O.RAISE, 1)),
                "bottom")
WATCHER = [(O.CONST, Watcher), (O.CALL, 0)]
MIDS = {
    "plain": calling(BOTTOM, "mid", 5),
    # the watcher in a local, or on the stack under the call
    "local watcher": calling(BOTTOM, "mid", 5, [*WATCHER, (O.FAST_STORE, 0)], local=("w",)),
    "stacked watcher": calling(BOTTOM, "mid", 5, WATCHER, [(O.POP, 1)]),
    # a loop around the call, a try whose handler does not match, a finally
    "loop": callee([(O.PUSH_LOOP, None), *at(5, 2, (O.CONST, BOTTOM), (O.CALL, 0)), (O.POP, 1),
                    (O.CONTINUE, 0), (O.POP_LOOP, None), (O.RETURN, 1)], "mid"),
    "loop watcher": callee([(O.PUSH_LOOP, None), *WATCHER, *at(5, 2, (O.CONST, BOTTOM), (O.CALL, 0)),
                            (O.POP, 2), (O.CONTINUE, 0), (O.POP_LOOP, None), (O.RETURN, 1)], "mid"),
    "try": callee(try_rows(at(5, 2, (O.CONST, BOTTOM), (O.CALL, 0)),
                           [(O.CONST, KeyError), (O.CHECK_EXCEPTION, "again"), (O.CONST, 0),
                            (O.JUMP, "end"), (O.LABEL, "again"), *at(6, 3, (O.RAISE, 0))]), "mid"),
    "finally": callee([(O.PUSH_FINALLY, "fin"), *at(5, 2, (O.CONST, BOTTOM), (O.CALL, 0)),
                       (O.CLEAR_FINALLY, None), (O.LABEL, "fin"), (O.POP_FINALLY, None),
                       (O.RETURN, 1)], "mid"),
}
TOPS = {name: calling(mid, "top", 2) for name, mid in MIDS.items()}

CROSS = spec(local=("probe", "f", "d", "k", "acc", "keep", "out", "e", "i"))
COUNT_ACC = (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 4, 1, 0))
# What the handler does after matching the class: counts; calls the probe;
# keeps the exception (appends it to a list); binds it, counts and reads an
# attribute of it; appends a key to a list.
CROSS_HANDLERS = {
    "count": [COUNT_ACC],
    "probe": [(O.CALL_FAST, (0, 0)), (O.POP, 1)],
    "keep": [(O.EXCEPTION, None), (O.CALL_FAST_ATTR, (5, "append", 1, 0)), (O.POP, 1)],
    "bind": [(O.EXCEPTION, None), (O.FAST_STORE, 7), COUNT_ACC, (O.FAST_ATTR, (7, "args", 0, 0)),
             (O.POP, 1), (O.FAST_CLEAR, 7)],
    "append": [(O.FAST, 3), (O.CALL_FAST_ATTR, (6, "append", 1, 0)), (O.POP, 1)],
    # counts as a simple compiler writes it (a run of the instructions, which
    # code with cache slots serves in one handler)
    "object count": [(O.FAST, 4), (O.CONST, 1),
                     (O.OBJECT_INPLACE, int(lib.Operand.ADD) << 8 | 2), (O.FAST_STORE, 4)],
    # reads its arguments from the stack and appends the first
    "stacked item": [(O.EXCEPTION, None), (O.ATTR, "args"), (O.ITEM_CONST, 0),
                     (O.CALL_FAST_ATTR, (6, "append", 1, 0)), (O.POP, 1)],
    # binds it and appends the first of its arguments
    "item": [(O.EXCEPTION, None), (O.FAST_STORE, 7), (O.FAST_ATTR, (7, "args", 0, 0)),
             (O.ITEM_CONST, 0), (O.CALL_FAST_ATTR, (6, "append", 1, 0)), (O.POP, 1),
             (O.FAST_CLEAR, 7)],
}


def cross_main(handler, passes=2, end=()):
    """main: `passes` times, (try (f) (except Inflight handler)); then the
    rows `end`; returns acc."""
    body = [(O.PUSH_TRY, "h"), *at(5, 2, (O.CALL_FAST, (1, 0))), (O.CLEAR_TRY, None),
            (O.JUMP, "end"), (O.LABEL, "h"), (O.CONST, Inflight), (O.CHECK_EXCEPTION, "other"),
            *handler, (O.CONST, None), (O.JUMP, "end"), (O.LABEL, "other"), (O.RAISE, 0),
            (O.LABEL, "end"), (O.POP_TRY, None), (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (8, 0, 0, 0)), (O.LABEL, "top"),
            (O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 8, passes, "done")), *body,
            (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 8, 1, 0)), (O.JUMP, "top"),
            (O.LABEL, "done"), *end, (O.FAST, 4), (O.RETURN, 1)]


def entries(tb):
    """A traceback as the names and lines of its frames; anything else as it
    is."""
    if type(tb) is not types.TracebackType:
        return tb
    out = []
    while tb is not None:
        out.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def cross_outcome(testcase, f, rows):
    """Runs main with f as its callee: what the run gave, what the probe and
    the watchers saw and what the handler kept, all described."""
    seen, keep, out = [], [], []
    Watcher.held[:] = [seen, keep]
    del Watcher.seen[:]
    gc.collect()
    try:
        got = ("value", run(rows, CROSS, probe=lambda: seen.append(sys.exception()), f=f, d={},
                            k="kk", acc=0, keep=keep, out=out, name="main", filename="main.q"))
    except BaseException as exc:  # the outcome is what is compared
        got = ("raise", Describe(testcase).exc(exc))
    return {"got": got, "probe": [Describe(testcase).exc(e) for e in seen],
            "kept": [Describe(testcase).exc(e) for e in keep], "out": [entries(x) for x in out],
            "watched": list(Watcher.seen)}


def deep_records(mid_pc, main_pc=3, main_crossed=True, traced=True):
    """The records of Inflight("deep") raised in bottom, called by mid at
    its pc, called by top, called by main."""
    return [("bottom", "lib.q", 9, 1, 3, True, "#0", traced),
            ("mid", "lib.q", 5, 2, mid_pc, True, "#1", traced),
            ("top", "lib.q", 2, 2, 1, True, "#2", traced),
            ("main", "main.q", 5, 2, main_pc, main_crossed, "#3", traced)]


def deep_natives(inner_trace=True):
    return [("native", "main.q", "main", 5, True), ("native", "lib.q", "top", 2, True),
            ("native", "lib.q", "mid", 5, inner_trace), ("native", "lib.q", "bottom", 9, inner_trace)]


def in_flight(records):
    return caught("Inflight", ("deep",), records, [])


# By mid: its pc at the call, what a watcher released by the walk sees of
# the exception in flight (None without a watcher), and whether the
# synthetic frames of mid and bottom hold the final records list when the
# exception leaves the drive (the one list the exception carries, whoever
# made them).
MID_CASES = {
    "plain": (1, None, True),
    "local watcher": (4, deep_records(4, traced=None)[:2], True),
    "stacked watcher": (3, deep_records(3, traced=None)[:2], True),
    "loop": (2, None, True),
    "loop watcher": (4, deep_records(4, traced=None)[:1], True),
    "try": (2, None, True),
    "finally": (2, None, True),
}


class RaisedInACalleeTest(unittest.TestCase):
    """An exception raised two frames below main's try and caught there,
    with a loop, a try, a finally or values whose release runs host code in
    the frames between, and handlers that look at it, keep it, bind it or
    call the host without it."""

    maxDiff = None

    def test_what_the_handler_and_the_walk_see(self):
        for mid, (pc, watched, _) in MID_CASES.items():
            full = caught("Inflight", ("deep",), deep_records(pc), deep_natives())
            for handler, rows in CROSS_HANDLERS.items():
                with self.subTest(mid=mid, handler=handler):
                    counts = handler in ("count", "bind", "object count")
                    want = {"got": ("value", 2 if counts else 0),
                            "probe": [full] * 2 if handler == "probe" else [],
                            "kept": [full] * 2 if handler == "keep" else [],
                            "out": {"append": ["kk"] * 2, "item": ["deep"] * 2,
                                    "stacked item": ["deep"] * 2}.get(handler, []),
                            "watched": [in_flight(watched)] * 2 if watched else []}
                    self.assertEqual(cross_outcome(self, TOPS[mid], cross_main(rows)), want)

    def test_handlers_agree_with_records_made_at_the_catch(self):
        # Each handler after a host call, which makes the records at the
        # catch, and after rows that do nothing: what the run gives and what
        # the handler and the walk leave behind agree, also where the
        # handler fails.
        add, div = int(lib.Operand.ADD) << 8 | 2, int(lib.Operand.TRUE_DIVIDE) << 8 | 2
        bind = [(O.EXCEPTION, None), (O.FAST_STORE, 7)]
        handlers = {
            **CROSS_HANDLERS,
            "object sum": [(O.FAST, 4), (O.CONST, 2.5), (O.OBJECT_OPERAND, add), (O.FAST_STORE, 4)],
            "divide by zero": [(O.FAST, 4), (O.CONST, 0), (O.OBJECT_INPLACE, div), (O.FAST_STORE, 4)],
            "count a string": [(O.FAST, 3), (O.CONST, 1), (O.OBJECT_INPLACE, add), (O.FAST_STORE, 4)],
            "item past the end": [*bind, (O.FAST_ATTR, (7, "args", 0, 0)), (O.ITEM_CONST, 1),
                                  (O.POP, 1), (O.FAST_CLEAR, 7)],
            "missing attribute": [*bind, (O.FAST_ATTR, (7, "extra", 0, 0)), (O.POP, 1)],
            "missing attribute on the stack": [(O.EXCEPTION, None), (O.ATTR, "extra"), (O.POP, 1)],
            "traceback on the stack": [(O.EXCEPTION, None), (O.ATTR, "__traceback__"),
                                       (O.CALL_FAST_ATTR, (6, "append", 1, 0)), (O.POP, 1)],
            "kept in a local": [*bind, COUNT_ACC],
        }
        # as many rows as the host call, so that the places are the same
        call, still = [(O.CALL_FAST_ATTR, (2, "clear", 0, 0)), (O.POP, 1)], [(O.CONST, None), (O.POP, 1)]
        for mid in ("plain", "local watcher", "loop", "try"):
            for handler, rows in handlers.items():
                with self.subTest(mid=mid, handler=handler):
                    alone = cross_outcome(self, TOPS[mid], cross_main(still + rows))
                    made = cross_outcome(self, TOPS[mid], cross_main(call + rows))
                    self.assertEqual(alone, made)

    def test_left_uncaught(self):
        rows = at(5, 2, (O.CALL_FAST, (1, 0)), (O.RETURN, 1))
        for mid, (pc, watched, inner_trace) in MID_CASES.items():
            with self.subTest(mid=mid):
                left = caught("Inflight", ("deep",), deep_records(pc, 0, False),
                              [("host", "cross_outcome"), ("host", "run"), ("host", "drive"),
                               *deep_natives(inner_trace)])
                self.assertEqual(cross_outcome(self, TOPS[mid], rows),
                                 {"got": ("raise", left), "probe": [], "kept": [], "out": [],
                                  "watched": [in_flight(watched)] if watched else []})


# A recursive-descent shape compiled from Python source: a KeyError caught
# in a callee and replaced by a ParseError (from None), which crosses the
# frames above and is caught in main, whose handler binds it, reads an
# attribute of it and keeps it.
PARSING = '''
class ParseError(Exception):
    def __init__(self, message, pos):
        super().__init__(message)
        self.pos = pos


def atom(env, name, pos):
    try:
        return env[name]
    except KeyError:
        raise ParseError("unknown " + name, pos) from None


def term(env, name, pos):
    if name == "!":
        raise ParseError("bad", pos)
    return atom(env, name, pos) * 2


def expr(env, names):
    total = 0
    for pos, name in enumerate(names):
        total += term(env, name, pos)
    return total


def main(kept):
    env = {"x": 1}
    errors = positions = 0
    for names in (["x"], ["x", "y"], ["!"], ["x", "x", "z"]):
        try:
            expr(env, names)
        except ParseError as e:
            errors += 1
            positions += e.pos
            kept.append(e)
    return errors, positions
'''


def parsing_kept(pcs):
    """What main keeps, with the pcs of the form: (KeyError in atom, raise
    in atom, raise in term, term's call, expr's call, main's call)."""
    key, unknown, bad, term_call, expr_call, main_call = pcs
    key_error = {"type": "KeyError", "args": ("y",), "tb": [("native", "p.py", "atom", 10, True)],
                 "records": [("atom", "p.py", 10, 8, key, True, "#0", True)]}
    outer = [("native", "p.py", "main", 33, True), ("native", "p.py", "expr", 24, True)]
    unknown_y = caught("ParseError", ("unknown y",),
                       [("atom", "p.py", 12, 8, unknown, True, "#0", True),
                        ("term", "p.py", 18, 4, term_call, True, "#1", True),
                        ("expr", "p.py", 24, 8, expr_call, True, "#2", True),
                        ("main", "p.py", 33, 12, main_call, True, "#3", True)],
                       [*outer, ("native", "p.py", "term", 18, True),
                        ("native", "p.py", "atom", 12, True)], context=key_error, suppress=True)
    bad_one = caught("ParseError", ("bad",),
                     [("term", "p.py", 17, 8, bad, True, "#0", True),
                      ("expr", "p.py", 24, 8, expr_call, True, "#1", True),
                      ("main", "p.py", 33, 12, main_call, True, "#2", True)],
                     [*outer, ("native", "p.py", "term", 17, True)])
    unknown_z = dict(unknown_y, args=("unknown z",), context=dict(key_error, args=("z",)))
    return [unknown_y, bad_one, unknown_z]


class SourceProgramTest(unittest.TestCase):
    maxDiff = None

    def test_a_parser_shape_from_source(self):
        forms = {"fused": (False, True, (1, 14, 4, 6, 7, 16)),
                 "fused nc": (False, False, (1, 14, 4, 6, 7, 16)),
                 "simple": (True, True, (3, 19, 7, 12, 15, 20)),
                 "simple nc": (True, False, (3, 19, 7, 12, 15, 20))}
        for label, (simple, cache, pcs) in forms.items():
            with self.subTest(label):
                main = pycomp.compile_module(PARSING, simple=simple, cache=cache,
                                             filename="p.py")["main"]
                kept = []
                self.assertEqual(lib.demand_call(main, kept), (3, 3))
                self.assertEqual([Describe(self).exc(e) for e in kept], parsing_kept(pcs))


# A recursion deeper than a function's frame cache holds, raising at its
# bottom: the frames the cache takes and those it no longer takes are
# recorded alike, innermost first, once each.
RECURSING = '''
class Deep(Exception):
    pass


def down(n):
    if n == 0:
        raise Deep(n)
    return down(n - 1) + 1


def main(kept, probe, depth):
    caught = 0
    for _ in range(2):
        try:
            down(depth)
        except Deep as e:
            caught += 1
            if probe is None:
                kept.append(e)
            else:
                probe(e)
    return caught
'''


class RecursionTest(unittest.TestCase):
    maxDiff = None

    def test_records_of_a_deep_recursion(self):
        for simple in (False, True):
            main = pycomp.compile_module(RECURSING, simple=simple, filename="r.py")["main"]
            for depth in (3, 12, 40):
                for looks in ("keeps", "calls the host"):
                    with self.subTest(simple=simple, depth=depth, looks=looks):
                        kept = []
                        probe = None if looks == "keeps" else kept.append
                        self.assertEqual(lib.demand_call(main, kept, probe, depth), 2)
                        self.assertEqual(len(kept), 2)
                        for e in kept:
                            got = Describe(self).exc(e)
                            records = got["records"]
                            self.assertEqual([r[:3] + r[5:] for r in records],
                                             [("down", "r.py", 8, True, "#0", True)] +
                                             [("down", "r.py", 9, True, "#%d" % i, True)
                                              for i in range(1, depth + 1)] +
                                             [("main", "r.py", 16, True, "#%d" % (depth + 1), True)])
                            # every call of down is recorded at the same place
                            self.assertEqual(len({r[3:5] for r in records[1:depth + 1]}), 1)
                            self.assertEqual(got["tb"], [("native", "r.py", "main", 16, True)] +
                                             [("native", "r.py", "down", 9, True)] * depth +
                                             [("native", "r.py", "down", 8, True)])


# Recursions whose frames an error crosses in each way a walk can meet them:
# popped on the way, caught and raised again in each frame, left through a
# finally in each frame, frames that caught another error before, and
# recursion through host code into compiled code (a class call whose
# __init__ constructs again, a + whose __add__ adds again), each level a
# drive of its own.
SHAPES = '''
class Deep(Exception):
    pass


def down(k):
    if k == 0:
        raise Deep(k)  # down raise
    return down(k - 1)  # down call


def again(k):
    if k == 0:
        raise Deep(k)  # again raise
    try:
        return again(k - 1)  # again call
    except Deep:
        raise


def fin(k, log):
    if k == 0:
        raise Deep(k)  # fin raise
    try:
        return fin(k - 1, log)  # fin call
    finally:
        log.append(k)


def back(k):
    try:
        down(1)
    except Deep:
        pass
    if k == 0:
        raise Deep(k)  # back raise
    return back(k - 1)  # back call


class Node:
    def __init__(self, k):
        if k == 0:
            raise Deep(k)  # __init__ raise
        self.child = Node(k - 1)  # __init__ call


class V:
    def __init__(self, k):
        self.k = k

    def __add__(self, other):
        if self.k == 0:
            raise Deep(0)  # __add__ raise
        return V(self.k - 1) + other  # __add__ call


def main(shape, depth):
    try:
        if shape == "down":
            down(depth)  # main down
        elif shape == "again":
            again(depth)  # main again
        elif shape == "fin":
            fin(depth, [])  # main fin
        elif shape == "back":
            back(depth)  # main back
        elif shape == "ctor":
            Node(depth)  # main ctor
        else:
            V(depth) + 1  # main add
    except Deep as e:
        return e
'''

# shape: (its function's name, whether each level is a drive of its own)
SHAPE_FUNCTIONS = {"down": ("down", False), "again": ("again", False), "fin": ("fin", False),
                   "back": ("back", False), "ctor": ("__init__", True), "add": ("__add__", True)}


def shapes_line(marker):
    return next(i for i, line in enumerate(SHAPES.split("\n"), 1) if line.endswith("# " + marker))


class RecursionShapesTest(unittest.TestCase):
    maxDiff = None

    def test_every_frame_is_recorded_once_in_order(self):
        # One record per frame, innermost first (a drive's root frame, left
        # behind, after each level of its own), every synthetic frame
        # holding the one records list, at depths past the function's frame
        # cache and past the lists that are read whole.
        for simple in (False, True):
            main = pycomp.compile_module(SHAPES, simple=simple, filename="s.py")["main"]
            for shape, (name, drives) in SHAPE_FUNCTIONS.items():
                for depth in (3, 40, 300):
                    with self.subTest(shape, simple=simple, depth=depth):
                        e = lib.demand_call(main, shape, depth)
                        records = e.__qelvani_dynchain__
                        left = [(None, 0, False)] if drives else []
                        want = [(name, shapes_line(name + " raise"), True), *left]
                        want += [(name, shapes_line(name + " call"), True), *left] * depth
                        want += [("main", shapes_line("main " + shape), True)]
                        self.assertEqual([(r["name"], r["line"], r["crossed"]) for r in records], want)
                        self.assertEqual(len({r["frame"] for r in records}), len(records))
                        self.assertTrue(all(r["traced"] for r in records))
                        natives = [f for f, _ in native_tb(e)]
                        self.assertEqual([f.f_code.co_name for f in natives], ["main"] + [name] * (depth + 1))
                        self.assertTrue(all(f.f_globals["__qelvani_trace__"] is records for f in natives))


class RecordsLeakTest(unittest.TestCase, LeakCheck):
    def test_raise_and_catch_loops_leak_nothing(self):
        # The bench's loop shapes: a compiled raise, a host item miss and a
        # host call raising, each caught by a handler that counts (the
        # records left unmade) or that calls the host first (made).
        bodies = {"compiled raise": [(O.CONST, ValueError), (O.RAISE, 1)],
                  "item miss": [(O.FAST_ITEM_FAST, (2, 3, 0, 0))],
                  "host raise": [CALL_F]}
        for looks in (False, True):
            count = [*CALL_PROBE, (O.POP, 1), *COUNT] if looks else COUNT
            for name, body in bodies.items():
                rows = [(O.FAST_STORE_CONST, (4, 0, 0, 0)),
                        *counting_try(body, count, cls=(KeyError, ValueError))[:-1],
                        (O.POP, 1), (O.FAST, 4), (O.RETURN, 1)]
                expr = expression(rows, S, d={}, k=1, f=host_raises, probe=lambda: None)
                with self.subTest(name, looks=looks):
                    self.assertEqual(drive(expr()), 1)
                    self.assertNoLeak(lambda: drive(expr()), repeat=100000)
        # A handler reading the class from a slot leaves the records unmade
        # as well.
        rows = [(O.FAST_STORE_CONST, (4, 0, 0, 0)),
                *counting_try(bodies["item miss"], COUNT, cls_slot=1)[:-1],
                (O.POP, 1), (O.FAST, 4), (O.RETURN, 1)]
        expr = expression(rows, S, d={}, k=1, f=KeyError, probe=lambda: None)
        with self.subTest("item miss, class from a slot"):
            self.assertEqual(drive(expr()), 1)
            self.assertNoLeak(lambda: drive(expr()), repeat=100000)

    def test_raise_in_a_callee_and_catch_loops_leak_nothing(self):
        # The raise crosses two frames (with a loop in the middle one) and
        # the handler counts, binds the exception, appends a key (the list
        # emptied at the end) or calls the host.
        clear = [(O.CALL_FAST_ATTR, (6, "clear", 0, 0)), (O.POP, 1)]
        for mid in ("plain", "loop"):
            for handler in ("count", "object count", "bind", "append", "item", "probe"):
                out = []
                expr = expression(cross_main(CROSS_HANDLERS[handler], end=clear), CROSS,
                                  probe=lambda: None, f=TOPS[mid], d={}, k="kk", acc=0, keep=[],
                                  out=out)
                with self.subTest(mid=mid, handler=handler):
                    drive(expr())
                    self.assertNoLeak(lambda: drive(expr()), repeat=100000)


if __name__ == "__main__":
    unittest.main()
