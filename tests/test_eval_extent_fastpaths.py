"""The short ways through the try, with and loop extents, against the long ones.

A try region is pushed and popped without a call while the chain's node free
list has nodes; a with-block over a host manager remembers the manager type's
enter and exit methods and calls them directly; a plain CONTINUE is a jump.
Each short way must give what the general one gives: these tests drive the
edges where one hands over to the other (an exhausted or full free list, a
full block below, a changed class, a binding descriptor, a finaliser that runs
compiled code while a node goes) and the synthetic traceback frames, whose
code objects are made once per place.
"""

import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, namespace, run, spec
from tests.support import LeakCheck, native_tb

S = spec(local=("x", "mgr", "probe"))
LT_CONST = lib.Compare.LT | 0x20  # the right operand is a constant


def fn(rows):
    """A compiled function of no arguments running rows."""
    return lib.function(code(rows, spec(), name="f", filename="f.q"), namespace(),
                        lib.FormalsSpec(()))


def nested_tries(depth, body):
    """depth try regions one inside the other around body; each handler gives
    "caught", each region's value is the value inside it."""
    rows = []
    for d in range(depth):
        rows.append((O.PUSH_TRY, "h%d" % d))
    rows += body
    for d in reversed(range(depth)):
        rows += [(O.CLEAR_TRY, None), (O.JUMP, "e%d" % d), (O.LABEL, "h%d" % d),
                 (O.CONST, "caught"), (O.LABEL, "e%d" % d), (O.POP_TRY, None)]
    return rows + [(O.RETURN, 1)]


class TryRegionTest(unittest.TestCase, LeakCheck):
    def test_deep_nesting_outgrows_and_overfills_the_free_list(self):
        # Three calls deep, 60 regions each: the pushes take every free node
        # and allocate the rest; the pops fill the free list and free the
        # nodes beyond it. A raise at the bottom is caught by the innermost
        # region, or (when the innermost code has no region) by its caller's.
        for name, bottom, depth, want in [("value", [(O.CONST, "v")], 60, "v"),
                                          ("caught", [(O.CONST, ValueError), (O.RAISE, 1)], 60,
                                           "caught"),
                                          ("crossing", [(O.CONST, ValueError), (O.RAISE, 1)], 0,
                                           "caught")]:
            callee = fn(nested_tries(depth, bottom))
            for _ in range(2):
                callee = fn(nested_tries(60, [(O.CONST, callee), (O.CALL, 0)]))
            expr = expression([(O.CONST, callee), (O.CALL, 0), (O.RETURN, 1)], S)
            with self.subTest(name):
                self.assertEqual(drive(expr()), want)
                self.assertNoLeak(lambda: drive(expr()), repeat=200)

    def test_values_below_the_region_stay_below_its_value(self):
        # The block below may be full (its inline slots taken) when the
        # region's value moves onto it.
        for below in (0, 1, 7, 8, 9, 17):
            rows = [*[(O.CONST, i) for i in range(below)],
                    *nested_tries(1, [(O.CONST, "v")])[:-1], (O.BUILD_LIST, below + 1),
                    (O.RETURN, 1)]
            with self.subTest(below=below):
                self.assertEqual(run(rows, S), [*range(below), "v"])

    def test_a_region_inside_a_loop_body_keeps_its_handled_exception(self):
        # Every other pass raises and catches; the handled exception seen in
        # the handler is the pass's own, and after the region none is.
        seen = []
        probe = lambda: seen.append(sys.exception())  # noqa: E731
        rows = [(O.CONST, 0), (O.FAST_STORE, 0),
                (O.PUSH_LOOP, None),
                (O.CHECK_COMPARE_FAST, (LT_CONST, 0, 4, "done")),  # x < 4
                (O.PUSH_TRY, "h"),
                (O.FAST_OPERAND_CONST, (lib.Operand.BIT_AND, 0, 1, 0)),
                (O.JUMP_FALSE, "quiet"),
                (O.CONST, KeyError), (O.FAST, 0), (O.CALL, 1), (O.RAISE, 1),
                (O.LABEL, "quiet"), (O.CONST, None), (O.CLEAR_TRY, None), (O.JUMP, "end"),
                (O.LABEL, "h"), (O.CALL_FAST, (2, 0)), (O.LABEL, "end"), (O.POP_TRY, None),
                (O.POP, 1), (O.CALL_FAST, (2, 0)), (O.POP, 1),
                (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 0, 1, 0)), (O.CONTINUE, 0),
                (O.LABEL, "done"), (O.POP_LOOP, None), (O.RETURN, 1)]
        run(rows, S, probe=probe)
        self.assertEqual([type(e).__name__ if e else None for e in seen],
                         [None, "KeyError", None, None, "KeyError", None])
        self.assertEqual([e.args for e in seen if e], [(1,), (3,)])


class LoopStepTest(unittest.TestCase):
    def test_the_loop_result_follows_the_last_continue(self):
        # A continue with a value, then plain ones: the result is None again;
        # values left on the loop's segment are dropped by the plain step.
        tail = [(O.FAST_INPLACE_CONST, (lib.Operand.ADD, 0, 1, 0))]
        for name, conts, want in [
                ("plain", [(O.CONTINUE, 0)], None),
                ("values then plain", [(O.CHECK_COMPARE_FAST, (LT_CONST, 0, 3, "p")),
                                       (O.FAST, 0), (O.CONTINUE, 1), (O.LABEL, "p"),
                                       (O.CONTINUE, 0)], None),
                ("plain then values", [(O.CHECK_COMPARE_FAST, (LT_CONST, 0, 3, "v")),
                                       (O.CONTINUE, 0), (O.LABEL, "v"), (O.FAST, 0),
                                       (O.CONTINUE, 1)], 4),
                ("left over", [(O.CONST, "junk"), (O.CONTINUE, 0)], None)]:
            rows = [(O.CONST, 0), (O.FAST_STORE, 0), (O.PUSH_LOOP, None),
                    (O.CHECK_COMPARE_FAST, (LT_CONST, 0, 4, "out")), *tail, *conts,
                    (O.LABEL, "out"), (O.POP_LOOP, None), (O.RETURN, 1)]
            with self.subTest(name):
                self.assertEqual(run(rows, S), want)


class Manager:
    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc):
        self.log.append("exit")


def with_rows(body=((O.CONST, "v"),), name=None):
    """A with-block over the manager in slot 1 running body; its value (or
    what lay below it) is returned."""
    return [(O.CONST, "below"), (O.FAST, 1), (O.PUSH_WITH, name), *body, (O.POP_WITH, None),
            (O.RETURN, 1)]


class WithBlockTest(unittest.TestCase, LeakCheck):
    def test_a_changed_class_is_resolved_again(self):
        # After a block ran over an instance, its class or a base gets a new
        # exit, which the next block calls; once it is deleted again, the
        # inherited one.
        for changed in ("class", "base"):
            class Base(Manager):
                pass

            class Derived(Base):
                pass

            log = []
            m = Derived(log)
            target = Derived if changed == "class" else Base
            with self.subTest(changed):
                run(with_rows(), S, mgr=m)
                target.__exit__ = lambda self, *exc: self.log.append("new exit")
                run(with_rows(), S, mgr=m)
                del target.__exit__
                run(with_rows(), S, mgr=m)
                self.assertEqual(log, ["enter", "exit", "enter", "new exit", "enter", "exit"])

    def test_many_manager_types_in_turn(self):
        # More types than the remembered pairs, each block over each type
        # twice: every exit is its own type's.
        log = []
        types = [type("M%d" % i, (Manager,), {"__exit__": (lambda i: lambda self, *e:
                                                                self.log.append(i))(i)})
                 for i in range(200)]
        expr = lambda m: expression(with_rows(), S, mgr=m)  # noqa: E731
        for _ in range(2):
            for t in types:
                drive(expr(t(log))())
        self.assertEqual([e for e in log if e != "enter"], list(range(200)) * 2)

    def test_binding_descriptors_are_resolved_on_every_block(self):
        gets = []

        class Counting:
            def __init__(self, fn):
                self.fn = fn

            def __get__(self, obj, owner):
                gets.append(self.fn.__name__)
                return self.fn.__get__(obj, owner)

        class M:
            @Counting
            def __enter__(self):
                return "e"

            @Counting
            def __exit__(self, *exc):
                return None

        class S2:
            __enter__ = staticmethod(lambda: "static")
            __exit__ = classmethod(lambda cls, *exc: None)

        for _ in range(3):
            self.assertEqual(run(with_rows([(O.CONST, 1)]), S, mgr=M()), 1)
        self.assertEqual(gets, ["__enter__", "__exit__"] * 3)
        self.assertEqual(run(with_rows([(O.FAST, 0)], name="x"), S, mgr=S2()), "static")

    def test_a_finaliser_run_as_the_node_goes_can_run_compiled_code(self):
        # The manager is held by the with node alone; its finaliser runs when
        # the node goes and drives code with try and with regions of its own.
        inner = expression([(O.PUSH_TRY, "h"), *with_rows([(O.CONST, "inner")])[:-1],
                            (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None),
                            (O.RETURN, 1)], S, mgr=Manager([]))
        seen = []

        class Dying(Manager):
            def __del__(self):
                seen.append(drive(inner()))

        rows = [(O.CONST, Dying), (O.CONST, []), (O.CALL, 1), (O.PUSH_WITH, None),
                (O.CONST, "outer"), (O.POP_WITH, None), (O.RETURN, 1)]
        gc.collect()
        self.assertEqual(run(rows, S), "outer")
        self.assertEqual(seen, ["inner"])

    def test_a_block_run_while_a_replaced_method_goes_calls_the_new_one(self):
        # The old exit's last reference is the class's: replacing it runs the
        # weak reference's callback, which runs a block over an instance.
        log = []

        class Replaced(Manager):
            def __exit__(self, *exc):
                self.log.append("old")

        m = Replaced(log)
        run(with_rows(), S, mgr=m)
        ref = weakref.ref(Replaced.__dict__["__exit__"], lambda _: run(with_rows(), S, mgr=m))
        Replaced.__exit__ = lambda self, *exc: self.log.append("new")
        self.assertIsNone(ref())
        run(with_rows(), S, mgr=m)
        self.assertEqual(log, ["enter", "old", "enter", "new", "enter", "new"])

    def test_a_manager_class_goes_when_it_is_dropped(self):
        # Remembering a type's methods keeps neither the type nor its methods
        # (whose super() closes over the class) alive.
        class Dropped(Manager):
            def __exit__(self, *exc):
                return super().__exit__(*exc)

        ref = weakref.ref(Dropped)
        exit_ref = weakref.ref(Dropped.__exit__)
        log = []
        self.assertEqual(run(with_rows(), S, mgr=Dropped(log)), "v")
        self.assertEqual(log, ["enter", "exit"])
        del Dropped
        gc.collect()
        self.assertIsNone(ref())
        self.assertIsNone(exit_ref())

    def test_blocks_leave_nothing_behind(self):
        log = type("NoLog", (), {"append": staticmethod(lambda e: None)})()
        for name, rows in [("value", with_rows()), ("no value", with_rows(()))]:
            expr = expression(rows, S, mgr=Manager(log))
            with self.subTest(name):
                self.assertNoLeak(lambda: drive(expr()), repeat=2000)


def native_frames(exc):
    """(file, name, line) of each synthetic frame in the traceback, outermost
    first; the line is both the frame's and its code's first line."""
    frames = [f for f, _ in native_tb(exc)]
    for f in frames:
        assert f.f_lineno == f.f_code.co_firstlineno, (f.f_lineno, f.f_code.co_firstlineno)
    return [(f.f_code.co_filename, f.f_code.co_name, f.f_lineno) for f in frames]


class SyntheticFrameTest(unittest.TestCase):
    def test_each_place_gets_its_own_name_file_and_line(self):
        # Many places raised through in turn, more than the code objects
        # kept: every synthetic frame shows its own place.
        def raising_at(line, name, filename):
            return expression([(O.POSITION, (line, 1)), (O.CONST, ValueError), (O.RAISE, 1)],
                              S, name=name, filename=filename)

        # Codes share their name and file name objects, as the codes a
        # compiler makes for one file do.
        names = ["f%d" % i for i in range(7)]
        files = ["file%d.q" % i for i in range(3)]
        places = [(line, names[line % 7], files[line % 3]) for line in range(1, 150)]
        exprs = [raising_at(*p) for p in places]
        for _ in range(2):
            for place, expr in zip(places, exprs):
                try:
                    drive(expr())
                except ValueError as caught:
                    exc = caught
                self.assertEqual(native_frames(exc), [(place[2], place[1], place[0])])

    def test_a_record_without_a_str_name_shows_as_module(self):
        def tamper():
            sys.exception().__qelvani_dynchain__.append(
                {"name": 5, "filename": "t.q", "line": 9, "traced": False})
        rows = [(O.PUSH_TRY, "h"), (O.CONST, KeyError), (O.RAISE, 1), (O.LABEL, "h"),
                (O.CALL_FAST, (2, 0)), (O.RAISE, 0), (O.POP_TRY, None), (O.RETURN, 1)]
        for _ in range(2):
            try:
                run(rows, S, probe=tamper, name="main", filename="m.q")
            except KeyError as caught:
                exc = caught
            self.assertEqual(native_frames(exc), [("t.q", "<module>", 9), ("m.q", "main", 0)])

    def test_an_exception_class_providing_the_records_is_asked_through_it(self):
        # A class-level records attribute (a property the test owns) is read
        # like any attribute: a caught raise appends its record to that list.
        kept = []

        class Owned(Exception):
            __qelvani_dynchain__ = property(lambda self: kept)

        rows = [(O.PUSH_TRY, "h"), (O.CONST, Owned), (O.RAISE, 1), (O.LABEL, "h"),
                (O.CALL_FAST, (2, 0)), (O.POP_TRY, None), (O.RETURN, 1)]
        for _ in range(2):
            caught = run(rows, S, probe=sys.exception, name="main", filename="m.q")
            self.assertIsInstance(caught, Owned)
            self.assertNotIn("__qelvani_dynchain__", vars(caught))
        self.assertEqual([(r["name"], r["crossed"], r["traced"]) for r in kept],
                         [("main", True, True)] * 2)

if __name__ == "__main__":
    unittest.main()
