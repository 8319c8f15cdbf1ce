"""Compiled functions called per item by transforms under a compiled for-each.

A transform whose callable is a plain compiled function calls it through the
function's install slot: its frame sits on the loop (map, starmap) or on the
transform's step frame (filter, dropwhile, takewhile, accumulate), and its
return goes back to the function's frame cache with no call, the item
stored straight into the loop's variable. These tests hold those paths to
the general ones: the same transform over the same function wrapped so that
it is called through the general call (a `demand` of it), and the host's
transform over the same algorithm in Python. They cover each step form of the
loop, a frame whose release of a local runs host code, a loop variable that
a closure shares or that refuses the store, a failing callable and its
traceback, sources that need the evaluator, a signal in a long loop, and a
flat block count over many items.
"""

import itertools
import signal
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, function, namespace, spec
from tests.support import BlockProbe, Enough, LeakCheck, alarm_handler_installed, assert_alarm_ends

ADD = lib.Operand.ADD
BIT_AND = lib.Operand.BIT_AND
LT = lib.Compare.LT


def inc_fn():
    # (defun inc (x) (+ x 1))
    return function([(O.FAST_OPERAND_CONST, (ADD, 0, 1, 0)), (O.RETURN, 1)], params=("x",))


def odd_fn():
    # (defun odd (x) (bit-and x 1))
    return function([(O.FAST_OPERAND_CONST, (BIT_AND, 0, 1, 0)), (O.RETURN, 1)], params=("x",))


def add_fn():
    # (defun add (a b) (+ a b)), returned from a fast slot
    return function([(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (int(ADD) << 8) | 2), (O.FAST_STORE, 2),
                     (O.RETURN_FAST, 2)], params=("a", "b"), local=("s",))


def lt3_fn():
    # (defun lt3 (x) (< x 3)), its constant result from a constant row
    return function([(O.CHECK_COMPARE_FAST, (LT | 0x20, 0, 3, "no")), (O.RETURN_CONST, True),
                     (O.LABEL, "no"), (O.RETURN_CONST, False)], params=("x",))


# name: (transform maker over a callable and a source, the compiled callable,
#        the host's transform, the Python callable)
TRANSFORMS = {
    "map": (lib.map, inc_fn, map, lambda x: x + 1),
    "filter": (lib.filter, odd_fn, filter, lambda x: x & 1),
    "filterfalse": (lib.filterfalse, odd_fn, itertools.filterfalse, lambda x: x & 1),
    "starmap": (lambda f, xs: lib.starmap(f, ((x, x) for x in xs)), add_fn,
                lambda f, xs: itertools.starmap(f, ((x, x) for x in xs)), lambda a, b: a + b),
    "dropwhile": (lib.dropwhile, lt3_fn, itertools.dropwhile, lambda x: x < 3),
    "takewhile": (lib.takewhile, lt3_fn, itertools.takewhile, lambda x: x < 3),
    "accumulate": (lambda f, xs: lib.accumulate(xs, f), add_fn, lambda f, xs: itertools.accumulate(xs, f),
                   lambda a, b: a + b),
}

LOOP_LOCALS = ("src", "x", "acc")


def loop_rows(form, body=()):
    """(for x src body (push x acc)) with the loop's step in one form; the
    loop goes on through the continue opcode's fused step."""
    src, x, acc = range(3)
    if form == "store fast":
        step = [(O.ITER_NEXT_STORE_FAST, (x, "end", 0, 0))]
    elif form == "store var":
        step = [(O.ITER_NEXT_STORE_VAR, ("x", "end", 0, 0))]
    else:
        step = [(O.ITER_NEXT, "end"), (O.FAST_STORE, x)]
    return [(O.BUILD_LIST, 0), (O.FAST_STORE, acc), (O.FAST, src), (O.PUSH_FOREACH, None), *step, *body,
            (O.FAST, x), (O.FAST_LIST_APPEND, acc), (O.CONTINUE, 0), (O.LABEL, "end"),
            (O.POP_FOREACH, None), (O.POP, 1), (O.FAST, acc), (O.RETURN, 1)]


FORMS = ("store fast", "store var", "push")


def compiled_items(src, form="store fast", body=(), name="consumer"):
    nspec = spec(local=LOOP_LOCALS)
    return drive(lib.Expression(code(loop_rows(form, body), nspec, name=name), namespace(nspec, src=src))())


def outcome(run):
    try:
        return ("items", run())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc), str(exc))


class DirectCallTest(unittest.TestCase):
    def test_transforms_match_the_general_call_and_the_host(self):
        inputs = {"empty": [], "one": [1], "several": [1, 2, 3, 4, 0, 5, 7, 2]}
        for name, (make, fn, host, py) in TRANSFORMS.items():
            f = fn()
            for label, items in inputs.items():
                expected = ("items", list(host(py, items)))
                for form in FORMS:
                    with self.subTest(name, input=label, step=form):
                        self.assertEqual(outcome(lambda: compiled_items(make(f, items), form)), expected)
                        # The same function called through the general call.
                        general = lib.demand(f)
                        self.assertEqual(outcome(lambda: compiled_items(make(general, items), form)), expected)

    def test_sources_that_need_the_evaluator(self):
        # The items come from a compiled generator: each step fetches inside
        # the evaluator first and calls the function from its resume step.
        def gen(items):
            rows = [row for v in items for row in ((O.YIELD_CONST, v), (O.POP, 1))]
            return lib.Expression(code(rows + [(O.RETURN_CONST, None)], spec(), name="items"), namespace())()

        items = [1, 2, 3, 4, 0, 5]
        for name, (make, fn, host, py) in TRANSFORMS.items():
            if name == "starmap":
                continue
            for form in FORMS:
                with self.subTest(name, step=form):
                    self.assertEqual(compiled_items(make(fn(), gen(items)), form), list(host(py, items)))

    def test_frame_release_running_host_code(self):
        # The function keeps a fresh object in a local; its return drops the
        # last reference, whose finaliser notes how many items the loop has
        # taken by then: the frame goes before its item (or verdict) is used.
        freed = []
        seen = []

        class Mark:
            def __del__(self):
                freed.append(len(seen))

        top = namespace(spec(local=("Mark",)), Mark=Mark)
        keep_mark = [(O.VAR, "Mark"), (O.CALL, 0), (O.FAST_STORE, 1)]

        def marking(rows):
            c = code(keep_mark + rows, spec(local=("x", "m"), closure=("Mark",)))
            return lib.function(c, top, lib.FormalsSpec(("x",)))

        cases = {
            "map": (lib.map, [(O.FAST_OPERAND_CONST, (ADD, 0, 1, 0)), (O.RETURN, 1)], map, lambda x: x + 1),
            "filter": (lib.filter, [(O.FAST_OPERAND_CONST, (BIT_AND, 0, 1, 0)), (O.RETURN, 1)], filter,
                       lambda x: x & 1),
            "takewhile": (lib.takewhile, [(O.FAST, 0), (O.RETURN, 1)], itertools.takewhile, lambda x: x),
        }
        note = [(O.CONST, seen), (O.FAST, 1), (O.CALL_ATTR, ("append", 1, 0, 0)), (O.POP, 1)]
        items = [10, 21, 30, 41, 0, 50]
        for name, (make, rows, host, py) in cases.items():
            expected = list(host(py, items))
            for form in FORMS:
                with self.subTest(name, step=form):
                    freed.clear()
                    seen.clear()
                    self.assertEqual(compiled_items(make(marking(rows), items), form, note), expected)
                    self.assertEqual(seen, expected)
                    # One release per call, each before the item it gave (or
                    # the first item after its verdict) was taken.
                    calls = len(items) if name != "takewhile" else len(expected) + 1
                    self.assertEqual(len(freed), calls)
                    self.assertEqual(freed, [len(list(host(py, items[:k]))) for k in range(calls)])

    def test_values_left_under_the_returned_one(self):
        # The function's frame still holds a value below the one it returns:
        # the frame's stack is emptied as it goes back to the cache, so that
        # nothing piles up on it from call to call (the loop's body notes the
        # count of references to that value at each item).
        junk = object()
        counts = []
        note = [(O.CONST, lambda: counts.append(sys.getrefcount(junk))), (O.CALL, 0), (O.POP, 1)]

        def leaving(rows):
            return function([(O.CONST, junk), *rows, (O.RETURN, 1)], params=("x",))

        items = range(3000)
        cases = {
            "map": (lambda f: lib.map(f, items), [(O.FAST_OPERAND_CONST, (ADD, 0, 1, 0))],
                    [x + 1 for x in items]),
            "filter": (lambda f: lib.filter(f, items), [(O.FAST_OPERAND_CONST, (BIT_AND, 0, 1, 0))],
                       [x for x in items if x & 1]),
            "takewhile": (lambda f: lib.takewhile(f, items), [(O.CONST, True)], list(items)),
        }
        for label, (make, rows, expected) in cases.items():
            for form in FORMS:
                with self.subTest(label, step=form):
                    counts.clear()
                    self.assertEqual(compiled_items(make(leaving(rows)), form, note), expected)
                    self.assertEqual(min(counts), max(counts))
        with self.subTest("demand call"):
            f = leaving([(O.FAST, 0)])
            for x in items:
                self.assertEqual(lib.demand_call(f, x), x)
                counts.append(sys.getrefcount(junk))
            self.assertEqual(min(counts[-3000:]), max(counts[-3000:]))

    def test_loop_variable_in_a_shared_cell_or_refusing_the_store(self):
        # The loop variable's slot holds a cell: each item reaches the cell,
        # from which the loop's body reads it. Bound to a ConstantRef, the store fails, and a try
        # around the loop takes the error.
        src, x, acc = range(3)
        nspec = spec(local=LOOP_LOCALS)
        cell = [(O.CONST, lib.Ref("x", None)), (O.FAST_BIND, x)]
        rows = cell + loop_rows("store fast")
        for name in ("map", "filter"):
            make, fn = TRANSFORMS[name][:2]
            with self.subTest(name, slot="cell"):
                got = drive(lib.Expression(code(rows, nspec), namespace(nspec, src=make(fn(), [1, 2, 3])))())
                self.assertEqual(got, list(TRANSFORMS[name][2](TRANSFORMS[name][3], [1, 2, 3])))
            with self.subTest(name, slot="constant"):
                refusing = [(O.CONST, lib.ConstantRef("c", 0)), (O.FAST_BIND, x), (O.PUSH_TRY, "h"),
                            *loop_rows("store fast")[:-1], (O.CLEAR_TRY, None), (O.JUMP, "out"),
                            (O.LABEL, "h"), (O.CONST, "refused"), (O.LABEL, "out"), (O.POP_TRY, None),
                            (O.RETURN, 1)]
                got = drive(lib.Expression(code(refusing, nspec), namespace(nspec, src=make(fn(), [1, 2])))())
                self.assertEqual(got, "refused")

    def test_failing_callable(self):
        # The function raises on its third item: the loop gets the error with
        # the function's frame in its records, and the transform steps on
        # from the next item as the host's does.
        def fail_on(n):
            rows = [(O.POSITION, (4, 2)), (O.CHECK_COMPARE_FAST, (int(lib.Compare.NE) | 0x20, 0, n, "bad")),
                    (O.FAST, 0), (O.RETURN, 1), (O.LABEL, "bad"), (O.CONST, KeyError), (O.FAST, 0),
                    (O.CALL, 1), (O.RAISE, 1)]
            c = code(rows, spec(local=("x",)), name="picky", filename="picky.q")
            return lib.FunctionSpec("picky", lib.FormalsSpec(("x",)), c)(None, namespace())

        def py_fail(x):
            if x == 3:
                raise KeyError(x)
            return x

        for name in ("map", "filter", "dropwhile", "takewhile"):
            make, _, host, _ = TRANSFORMS[name]
            h = host(py_fail, iter([1, 2, 3, 4, 5]))
            with self.assertRaises(KeyError):
                list(h)
            rest = list(h)
            for label, f in (("direct", fail_on(3)), ("general", lib.demand(fail_on(3)))):
                for form in FORMS:
                    with self.subTest(name, call=label, step=form):
                        t = make(f, iter([1, 2, 3, 4, 5]))
                        try:
                            compiled_items(t, form)
                        except KeyError as exc:
                            err = exc
                        else:
                            self.fail("the loop did not fail")
                        self.assertEqual(err.args, (3,))
                        records = [(r["name"], r["line"]) for r in err.__qelvani_dynchain__]
                        self.assertEqual(records[0], ("picky", 4))
                        self.assertEqual(records[-1][0], "consumer")
                        self.assertEqual(compiled_items(t, form), rest)


class LongLoopTest(LeakCheck, unittest.TestCase):
    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_a_signal_reaches_a_loop_over_a_long_map(self):
        alarm_handler_installed(self)
        for name in ("map", "filter"):
            make, fn = TRANSFORMS[name][:2]
            for form in FORMS:
                with self.subTest(name, step=form):
                    # Items are not kept: the loop only counts them.
                    nspec = spec(local=LOOP_LOCALS)
                    rows = [(O.FAST, 0), (O.PUSH_FOREACH, None),
                            *([(O.ITER_NEXT_STORE_FAST, (1, "end", 0, 0))] if form == "store fast" else
                              [(O.ITER_NEXT_STORE_VAR, ("x", "end", 0, 0))] if form == "store var" else
                              [(O.ITER_NEXT, "end"), (O.POP, 1)]),
                            (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
                    expr = lib.Expression(code(rows, nspec), namespace(nspec, src=make(fn(), range(10 ** 10))))
                    assert_alarm_ends(self, lambda: drive(expr()))

    def test_many_items_allocate_nothing_lasting(self):
        # A compiled loop takes one item per call of the probe from a map and
        # a filter over an endless counter.
        for name in ("map", "filter", "takewhile"):
            make, fn = TRANSFORMS[name][:2]
            for form in ("store fast", "push"):
                with self.subTest(name, step=form):
                    t = make(fn(), itertools.repeat(1) if name == "takewhile" else itertools.count())
                    nspec = spec(local=("src", "x", "probe"))
                    step = ([(O.ITER_NEXT_STORE_FAST, (1, "end", 0, 0))] if form == "store fast"
                            else [(O.ITER_NEXT, "end"), (O.POP, 1)])
                    rows = [(O.FAST, 0), (O.PUSH_FOREACH, None), *step, (O.CALL_FAST, (2, 0, 0, 0)), (O.POP, 1),
                            (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
                    probe = BlockProbe(1000, 101000)
                    with self.assertRaises(Enough):
                        drive(lib.Expression(code(rows, nspec), namespace(nspec, src=t, probe=probe))())
                    self.assertLess(probe.growth, 50)

    def test_whole_loops_leak_nothing(self):
        fns = {name: entry[1]() for name, entry in TRANSFORMS.items()}

        def loops():
            for name, (make, _, _, _) in TRANSFORMS.items():
                for form in FORMS:
                    compiled_items(make(fns[name], [1, 2, 3, 4]), form)
        self.assertNoLeak(loops, repeat=300)


if __name__ == "__main__":
    unittest.main()
