"""Making functions over and over from one FunctionSpec, as BUILD_FUNCTION
does for a closure or lambda on every pass of a loop.

What depends only on the FunctionSpec (the call namespace's layout, the
formals without defaults, the self-binding decision) is worked out once and
shared by its functions; what depends on the creation (closure cells,
defaults) is each function's own. The tables here compare every observable
facet of the first function a FunctionSpec makes, of later ones, of ones
made by BUILD_FUNCTION in a loop and of ones made from a fresh FunctionSpec
each time, and check that names whose comparison runs host code are still
compared for every function.
"""

import os
import re
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, namespace, run, spec
from tests.support import REPO, LeakCheck
from tests.test_pycomp import Differential

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402


class Name(str):
    """A str whose comparisons run host code (and are counted)."""

    compared = 0

    def __eq__(self, other):
        Name.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def returning_locals(local, n):
    """Rows returning a tuple of the first n fast slots (the formals)."""
    return [(O.FAST, i) for i in range(n)] + [(O.BUILD_ARGS, n), (O.RETURN, 1)]


# label: (name, FormalsSpec arguments, code locals, closure symbols, defaults,
# rows, calls as (args, kwargs)).
CASES = {
    "positional": ("f", (("a", "b"),), ("a", "b", "t"), (), None,
                   returning_locals(2, 2), [((1, 2), {}), ((1,), {}), ((1, 2, 3), {})]),
    "defaults": ("g", (("a",), None, ("b", "c")), ("a", "b", "c"), (), {"b": 5, "c": [1]},
                 returning_locals(3, 3), [((1,), {}), ((1, 2), {"c": 3}), ((), {"b": 1})]),
    "keyword-only, star and star-star": (
        "h", (("a",), None, None, ("k",), "rest", "kw"), ("a", "rest", "k", "kw"), (), {"k": 0},
        returning_locals(4, 4), [((1, 2, 3), {"z": 4}), ((1,), {"k": 9}), ((), {})]),
    "positional-only": ("p", (None, ("x", "y")), ("x", "y"), (), None, returning_locals(2, 2),
                        [((1, 2), {}), ((1,), {"y": 2})]),
    "closure cell": ("c", (("a",),), ("a",), ("v",), None,
                     [(O.FAST, 0), (O.FAST, 1), (O.BUILD_ARGS, 2), (O.RETURN, 1)],
                     [((1,), {})]),
    "own name among the locals": ("me", (("n",),), ("n", "me"), (), None,
                                  [(O.FAST, 1), (O.RETURN, 1)], [((0,), {})]),
    "own name taken by a formal": ("me", (("me",),), ("me",), (), None,
                                   [(O.FAST, 0), (O.RETURN, 1)], [((7,), {})]),
    "no name": (None, (("a",),), ("a",), (), None, returning_locals(1, 1), [((4,), {})]),
    "names whose comparison runs host code": (
        "q", ((Name("a"),), None, (Name("b"),)), (Name("a"), Name("b"), Name("q")), (),
        {Name("b"): 2}, returning_locals(2, 2), [((1,), {}), ((1, 3), {})]),
}


def make_spec(case):
    name, groups, local, closure, _defaults, rows, _calls = case
    return lib.FunctionSpec(name, lib.FormalsSpec(*groups),
                            code(rows, spec(local=local, closure=closure, name=name)))


def parent():
    """A namespace binding the closure variable v."""
    return namespace(spec(local=("v",)), v="cell value")


def outcome(f, call):
    """What calling f from the host and from compiled code gives, with f
    itself shown as "<self>"."""
    args, kwargs = call
    results = []
    for how in ("host", "compiled"):
        try:
            if how == "host":
                value = drive(f(*args, **kwargs))
            else:
                rows = [(O.CONST, f)] + [(O.CONST, a) for a in args]
                rows += [(O.CONST, v) for v in kwargs.values()]
                if kwargs:
                    rows += [(O.CONST, tuple(kwargs)), (O.CALL_NAMES, len(args))]
                else:
                    rows.append((O.CALL, len(args)))
                value = run(rows + [(O.RETURN, 1)])
            results.append(("value", "<self>" if value is f else value))
        except Exception as exc:  # the outcome is what is compared
            results.append(("raise", type(exc).__name__, str(exc)))
    return results


def facets(f, calls):
    """Everything the host can see of f, but its identity."""
    fm = f.formals
    return {
        "names": (f.__name__, f.__qualname__, f.__module__, f.__doc__, f.name),
        "repr": re.sub(r" at 0x[0-9a-f]+", "", repr(f)),
        "signature": str(f.__signature__),
        "annotations": f.__annotations__,
        "closures": f.closures,
        "formals": (fm.pos, fm.pos_only, fm.kwd, fm.kwd_only, fm.star, fm.starstar, fm.by_refs,
                    fm.defaults),
        "calls": [outcome(f, c) for c in calls],
    }


def built_in_a_loop(case, passes=3):
    """The functions BUILD_FUNCTION makes from the case's FunctionSpec on
    each pass of a for-each, with the case's defaults."""
    fspec = make_spec(case)
    defaults = case[4] or {}
    names = tuple(defaults)
    rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1), (O.CONST, range(passes)), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (0, "end"))]
    rows += [(O.CONST, v) for v in defaults.values()]
    rows += [(O.CONST, fspec), (O.BUILD_FUNCTION, (names, ())), (O.FAST_LIST_APPEND, 1),
             (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.FAST, 1),
             (O.RETURN, 1)]
    nspec = spec(local=("i", "out"), closure=("v",))
    return run(rows, nspec, ns=namespace(nspec, parent=parent()))


class SharedPartsTest(LeakCheck, unittest.TestCase):
    def test_every_function_of_a_spec_shows_the_same(self):
        for label, case in CASES.items():
            with self.subTest(label):
                calls = case[6]
                fresh = facets(make_spec(case)(case[4], parent()), calls)
                fspec = make_spec(case)
                made = [fspec(case[4], parent()) for _ in range(3)]
                for i, f in enumerate(made):
                    with self.subTest(made=i):
                        self.assertEqual(facets(f, calls), fresh)
                looped = built_in_a_loop(case)
                first = facets(looped[0], calls)
                # BUILD_FUNCTION also records the module (none here).
                self.assertEqual({k: v for k, v in first.items()}, fresh)
                for i, f in enumerate(looped[1:], 1):
                    with self.subTest(looped=i):
                        self.assertEqual(facets(f, calls), first)

    def test_recursion_through_the_own_name_from_the_first_call(self):
        # Each function made from the FunctionSpec finds itself in its own
        # slot, already on its first call, deeper than its frame cache holds.
        rows = [(O.FAST, 0), (O.JUMP_FALSE, "Z"), (O.FAST, 1), (O.FAST, 0), (O.CONST, 1),
                (O.OBJECT_OPERAND, (lib.Operand.SUBTRACT << 8) | 2), (O.CALL, 1), (O.CONST, 1),
                (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2), (O.RETURN, 1),
                (O.LABEL, "Z"), (O.RETURN_CONST, 0)]
        fspec = lib.FunctionSpec("down", lib.FormalsSpec(("n",)),
                                 code(rows, spec(local=("n", "down"))))
        for i in range(3):
            down = fspec(None, namespace())
            with self.subTest(function=i):
                self.assertEqual(run([(O.CONST, down), (O.CONST, 12), (O.CALL, 1), (O.RETURN, 1)]),
                                 12)
                self.assertEqual(drive(fspec(None, namespace())(11)), 11)

    def test_names_that_run_host_code_are_compared_for_every_function(self):
        case = CASES["names whose comparison runs host code"]
        fspec = make_spec(case)
        counts = []
        for _ in range(3):
            before = Name.compared
            f = fspec(None, parent())
            made = Name.compared
            drive(f(1, 2))
            first_call = Name.compared
            drive(f(1, 2))
            counts.append((made - before, first_call - made, Name.compared - first_call))
        # Each creation derives its layout and each first call decides the
        # self binding by comparing names; a later call compares nothing.
        for made, first_call, later in counts:
            self.assertGreater(made, 0)
            self.assertGreater(first_call, 0)
            self.assertEqual(later, 0)
        self.assertEqual(len(set(counts)), 1)


class DefaultsTest(unittest.TestCase):
    def loop_of_functions(self):
        """Three functions made by BUILD_FUNCTION with the default k = pass
        number; each returns its k."""
        fspec = lib.FunctionSpec("k", lib.FormalsSpec(None, None, ("k",)),
                                 code([(O.FAST, 0), (O.RETURN, 1)], spec(local=("k",))))
        rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1), (O.CONST, range(3)), (O.PUSH_FOREACH, None),
                (O.ITER_NEXT_STORE_FAST, (0, "end")), (O.FAST, 0), (O.CONST, fspec),
                (O.BUILD_FUNCTION, (("k",), ())), (O.FAST_LIST_APPEND, 1), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.FAST, 1), (O.RETURN, 1)]
        return run(rows, spec(local=("i", "out")))

    def test_each_function_has_its_own_defaults(self):
        fs = self.loop_of_functions()
        self.assertEqual([f.formals.defaults for f in fs], [{"k": 0}, {"k": 1}, {"k": 2}])
        fs[0].formals.defaults["k"] = "changed"
        self.assertEqual([drive(f()) for f in fs], ["changed", 1, 2])
        self.assertEqual([run([(O.CONST, f), (O.CALL, 0), (O.RETURN, 1)]) for f in fs],
                         ["changed", 1, 2])

    def test_the_callers_dict_is_copied(self):
        fspec = lib.FunctionSpec("k", lib.FormalsSpec(None, None, ("k",)),
                                 code([(O.FAST, 0), (O.RETURN, 1)], spec(local=("k",))))
        given = {"k": 1}
        f, g = fspec(given, namespace()), fspec(given, namespace())
        given["k"] = 2
        self.assertEqual((drive(f()), drive(g()), f.formals.defaults, given), (1, 1, {"k": 1},
                                                                              {"k": 2}))
        self.assertIsNot(f.formals.defaults, g.formals.defaults)
        # An empty dict stays a dict of the function's own.
        e = fspec({}, namespace())
        self.assertEqual(e.formals.defaults, {})
        with self.assertRaisesRegex(TypeError, "missing keyword argument"):
            drive(e())
        with self.assertRaisesRegex(TypeError, r"^defaults must be None or a dict, not: 3$"):
            fspec(3, namespace())


# Closures made on every pass or call: CPython runs the same source.
PROGRAMS = {
    "closures sharing and not sharing cells": '''
def make_counter(start):
    count = start
    def inc(step=1):
        nonlocal count
        count += step
        return count
    def peek():
        return count
    return inc, peek

def main():
    inc, peek = make_counter(10)
    other, other_peek = make_counter(100)
    seen = [inc(), inc(5), peek(), other(), peek(), other_peek()]
    adders = [lambda x, k=k: x + k for k in range(4)]
    late = [lambda: k for k in range(4)]
    seen.append([f(10) for f in adders])
    seen.append([f() for f in late])
    return seen
''',
    "curried lambdas and recursion through closures": '''
def curry_add(a):
    return lambda b: lambda c: a + b + c

def fact_maker():
    def fact(n):
        return 1 if n < 2 else n * fact(n - 1)
    return fact

def main():
    total = 0
    for i in range(50):
        total += curry_add(i)(1)(2)
    fs = [fact_maker() for _ in range(3)]
    return total, [f(10) for f in fs], fs[0] is fs[1]
''',
    "defaults evaluated at creation and shared mutable defaults": '''
def main():
    made = []
    for i in range(3):
        def f(x, acc=[], k=i * 2):
            acc.append(x)
            return len(acc), k
        made.append(f)
    out = [f(1) for f in made] + [f(2) for f in made]
    g = made[0]
    return out, g(3), g(4, []), g(5)
''',
}


class CompiledClosuresTest(Differential, LeakCheck, unittest.TestCase):
    def test_programs_match_cpython(self):
        for name, source in PROGRAMS.items():
            with self.subTest(name):
                self.assertSameAsCPython(source)

    def test_blocks_stay_flat_over_many_creations(self):
        # A hundred closures with defaults, annotations and a cell per run.
        fspec = lib.FunctionSpec(None, lib.FormalsSpec(("x",), None, ("k",)),
                                 code([(O.FAST, 0), (O.FAST, 1), (O.FAST, 2), (O.BUILD_ARGS, 3),
                                       (O.RETURN, 1)], spec(local=("x", "k"), closure=("v",))))
        rows = [(O.CONST, range(100)), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (0, "end")),
                (O.CONST, "ann"), (O.FAST, 0), (O.CONST, fspec),
                (O.BUILD_FUNCTION, (("k",), ("return",))), (O.CONST, 1), (O.CALL, 1), (O.POP, 1),
                (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        nspec = spec(local=("i",), closure=("v",))
        expr = expression(rows, nspec, ns=namespace(nspec, parent=parent()))
        self.assertNoLeak(lambda: drive(expr()), repeat=1000)
        source = PROGRAMS["curried lambdas and recursion through closures"]
        main = pycomp.compile_module(source, simple=False, cache=True)["main"]
        self.assertNoLeak(lambda: lib.demand_call(main), repeat=200)


if __name__ == "__main__":
    unittest.main()
