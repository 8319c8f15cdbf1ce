"""Slices with computed bounds and items under computed keys.

A compiler without a slice opcode calls the host slice type with the
bounds, then loads or stores the item under the slice it made; a computed
index reaches the item opcodes on the stack. The tables run such sources
compiled in every form (simple and fused rows, cache slots on and off)
against CPython running the same source over the same operands: every
container kind, bounds that are None, negative, huge, stepped, not ints or
__index__ objects, assignments of every shape, and the indexes at and past
both ends. The call opcodes are also driven directly with the slice type in
a fast slot, a name and on the stack, with a name `slice` rebound to
something else, and through the errors of the type's own call.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import REPO, LeakCheck, native_tb
from tests.test_pycomp import FORMS, outcome

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402


class Index:
    """An int by __index__ only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return "Index(%d)" % self.v


class BadIndex:
    def __index__(self):
        raise LookupError("no index here")


class Seq:
    """A user container: its __getitem__ reports the key it was given."""

    def __getitem__(self, key):
        if isinstance(key, slice):
            return ("slice", key.start, key.stop, key.step)
        return ("item", key)


class SubList(list):
    pass


READ = '''
def stop(a, j):
    return a[:j]
def start(a, i):
    return a[i:]
def both(a, i, j):
    return a[i:j]
def step(a, i, j, s):
    return a[i:j:s]
def back(a, k):
    return a[k::-1]
def plus(a, i):
    return a[:i + 1]
'''

STORE = '''
def store_both(a, i, j, v):
    a[i:j] = v
    return a
def store_step(a, i, j, s, v):
    a[i:j:s] = v
    return a
def flip(a, k):
    a[:k + 1] = a[k::-1]
    return a
def self_assign(a, i, j):
    a[i:j] = a
    return a
'''

INDEX = '''
def load(a, i):
    return a[i + 1]
def load_minus(a, i):
    return a[i - 1]
def store(a, i, v):
    a[i + 1] = v
    return a
def shift(a, i):
    a[i] = a[i + 1]
    return a
def shift_all(a):
    i = 0
    while i < len(a) - 1:
        a[i] = a[i + 1]
        i += 1
    return a
'''


def fresh(value):
    """A copy of a mutable container, so that each run gets its own."""
    if isinstance(value, SubList):
        return SubList(value)
    if isinstance(value, (list, bytearray, dict)):
        return type(value)(value)
    return value


class Modules:
    """The compiled forms of a source and CPython's, made once per source."""

    cache = {}

    @classmethod
    def get(cls, source):
        if source not in cls.cache:
            forms = [(label, pycomp.compile_module(source, simple=simple, cache=cache))
                     for label, simple, cache in FORMS]
            cls.cache[source] = (pycomp.python_module(source), forms)
        return cls.cache[source]


class DifferentialMixin:
    def assertSameAsCPython(self, source, fn, *args):
        """fn(*args) of every compiled form gives what CPython's gives; each
        run gets fresh copies of the mutable arguments. Each form runs twice,
        so that a site that filled its cache on the first run serves the
        second."""
        py, forms = Modules.get(source)
        expected = outcome(lambda: py[fn](*[fresh(a) for a in args]))
        for label, ns in forms:
            for run_no in range(2):
                with self.subTest(form=label, run=run_no):
                    got = outcome(lambda: lib.demand_call(ns[fn], *[fresh(a) for a in args]))
                    self.assertEqual(got, expected)


HUGE = 10 ** 30
CONTAINERS = [list(range(8)), tuple(range(8)), "abcdefgh", b"abcdefgh", bytearray(b"abcdefgh"),
              range(2, 18, 2), {1: "one", slice(1, 3): "sl"}, Seq(), SubList(range(8)), [],
              5]
BOUNDS = [None, 0, 3, -3, 7, 8, 12, -12, HUGE, -HUGE, True, Index(2), Index(-1), "x", 1.5,
          BadIndex()]
STEPS = [None, 1, 2, -1, -2, 3, HUGE, -HUGE, 0, Index(-2), "s"]


class SliceReadTest(DifferentialMixin, unittest.TestCase):
    def test_one_bound(self):
        for a in CONTAINERS:
            for b in BOUNDS:
                for fn in ("stop", "start", "back"):
                    with self.subTest(container=a, bound=b, fn=fn):
                        self.assertSameAsCPython(READ, fn, a, b)

    def test_two_bounds(self):
        for a in [list(range(8)), "abcdefgh", range(8), Seq()]:
            for i in BOUNDS:
                for j in (None, 5, -2, HUGE, Index(6), "x"):
                    with self.subTest(container=a, i=i, j=j):
                        self.assertSameAsCPython(READ, "both", a, i, j)

    def test_steps(self):
        for a in [list(range(10)), tuple(range(10)), "abcdefghij", range(10), Seq()]:
            for i, j in [(None, None), (1, 8), (8, 1), (-1, -9), (HUGE, -HUGE), (Index(7), None)]:
                for s in STEPS:
                    with self.subTest(container=a, i=i, j=j, s=s):
                        self.assertSameAsCPython(READ, "step", a, i, j, s)

    def test_computed_bound(self):
        for a in [list(range(6)), "abcdef", (1, 2)]:
            for i in (-8, -1, 0, 2, 5, 9, HUGE, "x", None):
                with self.subTest(container=a, i=i):
                    self.assertSameAsCPython(READ, "plus", a, i)

    def test_result_is_a_new_list(self):
        ns = pycomp.compile_module(READ, simple=False, cache=True)
        a = [1, 2, 3]
        for fn, args in [("stop", (a, None)), ("start", (a, 0)), ("both", (a, None, None))]:
            with self.subTest(fn=fn):
                b = lib.demand_call(ns[fn], *args)
                self.assertEqual(b, a)
                self.assertIsNot(b, a)
                self.assertIs(type(b), list)


class SliceStoreTest(DifferentialMixin, unittest.TestCase):
    VALUES = [[], ["x"], ["x", "y", "z"], list("abcdefghijkl"), ("t", "u"), "pq", range(3), 7,
              None, {"k": 1}]

    def test_two_bounds(self):
        for i, j in [(None, None), (1, 3), (3, 1), (-2, None), (None, -HUGE), (HUGE, HUGE),
                     (Index(1), Index(4)), ("x", 2), (1, 2.0), (BadIndex(), 1)]:
            for v in self.VALUES:
                with self.subTest(i=i, j=j, v=v):
                    self.assertSameAsCPython(STORE, "store_both", list(range(6)), i, j, v)

    def test_generator_value(self):
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                ns = pycomp.compile_module(STORE, simple=simple, cache=cache)
                values = (x * 10 for x in range(4))
                a = lib.demand_call(ns["store_both"], [0, 1, 2, 3], 1, 3, values)
                self.assertEqual(a, [0, 0, 10, 20, 30, 3])

    def test_extended(self):
        for i, j, s in [(None, None, 2), (None, None, -1), (1, None, 2), (None, None, -2),
                        (5, 0, -2), (None, None, 1), (None, None, 0), (None, None, Index(3)),
                        (None, None, "s"), (0, 0, 2)]:
            for v in [[], ["a", "b", "c"], ["a", "b", "c", "d", "e", "f"], "abc", 1]:
                with self.subTest(i=i, j=j, s=s, v=v):
                    self.assertSameAsCPython(STORE, "store_step", list(range(6)), i, j, s, v)

    def test_flip(self):
        for k in (0, 1, 4, 5, 6, -1, -7, Index(3)):
            with self.subTest(k=k):
                self.assertSameAsCPython(STORE, "flip", list(range(6)), k)

    def test_self_assign(self):
        for i, j in [(None, None), (1, 2), (2, 2), (-1, None)]:
            with self.subTest(i=i, j=j):
                self.assertSameAsCPython(STORE, "self_assign", list(range(4)), i, j)

    def test_other_containers(self):
        for a in [bytearray(b"abcdef"), {1: 2}, SubList(range(6)), (1, 2, 3), "abcdef", Seq()]:
            for v in [b"XY", [1, 2], "zz"]:
                with self.subTest(container=a, v=v):
                    self.assertSameAsCPython(STORE, "store_both", a, 1, 3, v)


class ComputedIndexTest(DifferentialMixin, unittest.TestCase):
    def test_load(self):
        for a in [list(range(5)), tuple(range(5)), "abcde", range(5), {1: "a", 4: "b"}, Seq(),
                  SubList(range(5)), []]:
            for i in (-7, -6, -5, -2, -1, 0, 3, 4, 5, 2 ** 62, -2 ** 62, HUGE, -HUGE, True,
                      1.0):
                with self.subTest(container=a, i=i):
                    self.assertSameAsCPython(INDEX, "load", a, i)
                    self.assertSameAsCPython(INDEX, "load_minus", a, i)

    def test_store(self):
        for a in [list(range(5)), [], SubList(range(5)), {0: 0}, (1, 2), bytearray(b"abcde")]:
            for i in (-7, -6, -5, -1, 0, 3, 4, 5, HUGE, True, "x"):
                with self.subTest(container=a, i=i):
                    self.assertSameAsCPython(INDEX, "store", a, i, 9)

    def test_shift(self):
        for a in [list(range(5)), [], ["only"], list("abc")]:
            for i in (-6, -2, 0, 3, 4):
                with self.subTest(container=a, i=i):
                    self.assertSameAsCPython(INDEX, "shift", a, i)
            with self.subTest(container=a):
                self.assertSameAsCPython(INDEX, "shift_all", a)


def call_rows(op, n):
    """Rows that call the callee found by `op` (CALL: slot 0's value pushed
    below the arguments; CALL_FAST: slot 0; CALL_VAR: the name "slice") with
    the n items of the tuple in slot 1 pushed, and return the result."""
    rows = []
    if op == O.CALL:
        rows.append((O.FAST, 0))
    for i in range(n):
        rows += [(O.FAST, 1), (O.CONST, i), (O.ITEM, None)]
    if op == O.CALL:
        rows.append((O.CALL, n))
    elif op == O.CALL_FAST:
        rows.append((O.CALL_FAST, (0, n, 0, 0)))
    else:
        rows.append((O.CALL_VAR, ("slice", n, 0, 0)))
    rows.append((O.RETURN, 1))
    return rows


def call_outcome(op, callee, args, cache):
    nspec = spec(local=("callee", "args", "slice"))
    ns = namespace(nspec, callee=callee, args=tuple(args), slice=callee)
    return outcome(lambda: run(call_rows(op, len(args)), nspec, ns, cache=cache))


class SliceCallTest(LeakCheck, unittest.TestCase):
    ARGS = [(), (3,), (None,), (1, 5), (None, -1), (1, 9, 2), (None, None, -1), (Index(2),),
            ("a", [], 1.5), (1, 2, 3, 4), (HUGE, -HUGE, 0)]

    def test_call_forms(self):
        for op in (O.CALL, O.CALL_FAST, O.CALL_VAR):
            for args in self.ARGS:
                for cache in (True, False):
                    with self.subTest(op=op.name, args=args, cache=cache):
                        self.assertEqual(call_outcome(op, slice, args, cache),
                                         outcome(lambda: slice(*args)))

    def test_other_callee(self):
        # A name or slot that holds something else than the slice type is
        # called as what it holds, also after a run that found the type there.
        def mine(*args):
            return ("mine",) + args
        for op in (O.CALL, O.CALL_FAST, O.CALL_VAR):
            for callee in (mine, SubSliceLike, slice):
                for args in [(1,), (1, 2), (1, 2, 3)]:
                    with self.subTest(op=op.name, callee=callee, args=args):
                        self.assertEqual(call_outcome(op, callee, args, True),
                                         outcome(lambda: callee(*args)))

    def test_rebound_between_runs(self):
        nspec = spec(local=("callee", "args", "slice"))
        ns = namespace(nspec, args=(1, 4))
        c = code(call_rows(O.CALL_VAR, 2), nspec)
        ns.store("slice", slice)
        self.assertEqual(run_code(c, ns), slice(1, 4))
        ns.store("slice", lambda *a: list(a))
        self.assertEqual(run_code(c, ns), [1, 4])
        ns.store("slice", slice)
        self.assertEqual(run_code(c, ns), slice(1, 4))

    def test_shadowed_name_in_source(self):
        source = '''
def slice(*args):
    return ("shadow",) + args
def main(a, i, j):
    return slice(i, j), a[i:j]
'''
        expected = outcome(lambda: pycomp.python_module(source)["main"]([1, 2, 3], 0, 2))
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                ns = pycomp.compile_module(source, simple=simple, cache=cache)
                self.assertEqual(outcome(lambda: lib.demand_call(ns["main"], [1, 2, 3], 0, 2)),
                                 expected)

    def test_keywords_and_statement_position(self):
        rows = [(O.CONST, slice), (O.CONST, 1), (O.CONST, 2), (O.CONST, ("step",)),
                (O.CALL_NAMES, 1), (O.RETURN, 1)]
        with self.assertRaises(TypeError) as cm:
            run(rows)
        self.assertEqual(str(cm.exception), outcome(lambda: slice(1, step=2))[2])
        # A call whose result is dropped leaves the stack as it found it.
        rows = [(O.CONST, "kept"), (O.CONST, slice), (O.CONST, 1), (O.CALL, 1), (O.POP, 1),
                (O.RETURN, 1)]
        for cache in (True, False):
            self.assertEqual(run(rows, cache=cache), "kept")

    def test_no_leak(self):
        for op in (O.CALL, O.CALL_FAST, O.CALL_VAR):
            for args in [(1,), (1, 2), (None, 3, -1), ("a", "b", "c")]:
                nspec = spec(local=("callee", "args", "slice"))
                ns = namespace(nspec, callee=slice, args=args, slice=slice)
                c = code(call_rows(op, len(args)), nspec)
                with self.subTest(op=op.name, args=args):
                    self.assertNoLeak(lambda: run_code(c, ns), repeat=2000)


def load_rows(op, load, n):
    """Rows that load an item of the container in slot 2 under the callee
    found by `op` (as in call_rows) called with the n items of slot 1: the
    call's result is the key of the `load` (ITEM: the container pushed below
    the call; FAST_ITEM: read from its slot) that follows it at once."""
    rows = [(O.FAST, 2)] if load == O.ITEM else []
    rows += call_rows(op, n)[:-1]
    rows += [(O.ITEM, None)] if load == O.ITEM else [(O.FAST_ITEM, 2)]
    return rows + [(O.RETURN, 1)]


class SliceCallLoadTest(LeakCheck, unittest.TestCase):
    """A slice call whose result an item load takes at once, in every call
    form, with the container on the stack or in a fast slot."""

    CONTAINERS = [list(range(6)), [], (0, 1, 2, 3), "abcdef", SubList(range(6)), {1: 2}, None]
    ARGS = [(3,), (None,), (1, 4), (None, -2), (4, None, -1), (None, None, -1), (0, 6, 2),
            (Index(1), Index(5)), ("x",), (1, 2.0), (1, 2, 0), (BadIndex(),), (HUGE, -HUGE, -HUGE)]

    def outcome_of(self, op, load, container, args, cache):
        nspec = spec(local=("callee", "args", "box", "slice"))
        ns = namespace(nspec, callee=slice, args=tuple(args), box=container, slice=slice)
        return outcome(lambda: run(load_rows(op, load, len(args)), nspec, ns, cache=cache))

    def test_forms(self):
        for op in (O.CALL, O.CALL_FAST, O.CALL_VAR):
            for load in (O.ITEM, O.FAST_ITEM):
                for container in self.CONTAINERS:
                    for args in self.ARGS:
                        for cache in (True, False):
                            with self.subTest(op=op.name, load=load.name, container=container,
                                              args=args, cache=cache):
                                self.assertEqual(
                                    self.outcome_of(op, load, container, args, cache),
                                    outcome(lambda: container[slice(*args)]))

    def test_unbound_container(self):
        nspec = spec(local=("callee", "args", "box"))
        ns = namespace(nspec, callee=slice, args=(1, 2))
        with self.assertRaises(Exception) as plain:
            run([(O.FAST, 2), (O.RETURN, 1)], nspec, ns)
        with self.assertRaises(type(plain.exception)) as cm:
            run(load_rows(O.CALL_FAST, O.FAST_ITEM, 2), nspec, ns)
        self.assertEqual(str(cm.exception), str(plain.exception))

    def test_delete(self):
        # A slice call whose result a deletion takes is not a load.
        rows = [(O.FAST, 2), (O.FAST, 0)] + call_rows(O.CALL, 2)[1:-2] + [
            (O.CALL, 2), (O.ITEM_CLEAR, None), (O.FAST, 2), (O.RETURN, 1)]
        for args in [(1, 3), (None, -1), (-HUGE, HUGE), ("x", 1)]:
            for container in [list(range(5)), {1: 2}, (1, 2)]:
                def cpython(box=fresh(container)):
                    del box[slice(*args)]
                    return box
                with self.subTest(args=args, container=container):
                    nspec = spec(local=("callee", "args", "box"))
                    ns = namespace(nspec, callee=slice, args=args, box=fresh(container))
                    self.assertEqual(outcome(lambda: run(rows, nspec, ns)), outcome(cpython))

    def test_no_leak(self):
        for op in (O.CALL, O.CALL_FAST):
            for load in (O.ITEM, O.FAST_ITEM):
                for args in [(2,), (1, 4), (None, None, -1), ("x",)]:
                    nspec = spec(local=("callee", "args", "box", "slice"))
                    ns = namespace(nspec, callee=slice, args=args, box=list(range(6)))
                    c = code(load_rows(op, load, len(args)), nspec)

                    def once():
                        try:
                            run_code(c, ns)
                        except TypeError:
                            pass
                    with self.subTest(op=op.name, load=load.name, args=args):
                        self.assertNoLeak(once, repeat=2000)


class SliceErrorLineTest(unittest.TestCase):
    SOURCE = '''
def main(a, i, v):
    x = [i]
    y = a[i:]
    a[:i] = v
    return y
'''

    def test_lines(self):
        # A bad bound raises at the line of its slicing, for a list (the
        # direct paths) as for a tuple (the protocol).
        for label, simple, cache in FORMS:
            ns = pycomp.compile_module(self.SOURCE, simple=simple, cache=cache,
                                       filename="<slices>")
            for a, i, v, line in [([1, 2], "x", [], 4), ((1, 2), "x", [], 4),
                                  ([1, 2], 1, 5, 5), ([1, 2], BadIndex(), [], 4)]:
                with self.subTest(form=label, a=a, i=i):
                    try:
                        lib.demand_call(ns["main"], a, i, v)
                    except (TypeError, LookupError) as exc:
                        self.assertEqual(native_tb(exc)[-1][1], line)
                    else:
                        self.fail("no error")


class SubSliceLike:
    """A class called like slice, that is not it."""

    def __init__(self, *args):
        self.args = args

    def __eq__(self, other):
        return type(other) is SubSliceLike and other.args == self.args

    def __repr__(self):
        return "SubSliceLike%r" % (self.args,)


def run_code(c, ns):
    """Runs assembled code over the namespace ns to its end."""
    return drive(lib.Expression(c, ns)())


class SliceOperandLifetimeTest(LeakCheck, unittest.TestCase):
    SOURCE = '''
data = [0, 1, 2, 3, 4, 5]
def load(k):
    return data[k:]
def store(k):
    data[:k] = ["a"]
    return data
'''

    def test_index_rebinds_the_container(self):
        # The bound's __index__ drops the last reference the variable held
        # to the list being sliced: the slicing still sees the list.
        for fn, want in [("load", [2, 3, 4, 5]), ("store", None)]:
            for label, simple, cache in FORMS:
                with self.subTest(fn=fn, form=label):
                    ns = pycomp.compile_module(self.SOURCE, simple=simple, cache=cache)
                    ns.store("data", list(range(6)))

                    class Rebind:
                        def __index__(self):
                            ns.store("data", None)
                            return 2
                    got = lib.demand_call(ns[fn], Rebind())
                    self.assertIsNone(ns["data"])
                    # A store returns what the variable holds after it.
                    self.assertEqual(got, want)

    def test_no_leak(self):
        ns = pycomp.compile_module(READ + STORE, simple=False, cache=True)
        nsimple = pycomp.compile_module(READ + STORE, simple=True, cache=False)
        a = list(range(10))
        for space in (ns, nsimple):
            for fn, args in [("both", (a, 1, 5)), ("step", (a, None, None, -1)),
                             ("plus", (a, 3)), ("stop", (a, Index(3)))]:
                with self.subTest(fn=fn):
                    self.assertNoLeak(lambda: lib.demand_call(space[fn], *args), repeat=2000)

            def failing():
                try:
                    lib.demand_call(space["both"], a, "x", 2)
                except TypeError:
                    pass
                try:
                    lib.demand_call(space["store_step"], [1, 2, 3], None, None, 2, [1, 2, 3])
                except ValueError:
                    pass
            self.assertNoLeak(failing, repeat=2000)

            b = list(range(8))
            self.assertNoLeak(lambda: lib.demand_call(space["flip"], b, 5), repeat=2000)


if __name__ == "__main__":
    unittest.main()
