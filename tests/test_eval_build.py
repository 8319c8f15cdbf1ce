"""The build opcodes: argument tuples, keyword dicts, lists and list
accumulation, combined star arguments, functions and classes; their results,
their errors and the references they keep."""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import LeakCheck

FAST = spec(local=("acc", "other", "t"))


def ret(*rows, n=1):
    return [*rows, (O.RETURN, n)]


def gen(*items):
    """A one-shot iterator: consumed by the first reader."""
    return (x for x in items)


class Mapping:
    """A mapping that is no dict: keys() and item access only."""

    def __init__(self, **items):
        self.items = items

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        return self.items[key]


class BadKeys:
    def keys(self):
        raise ValueError("no keys today")


class BadIter:
    def __iter__(self):
        yield 1
        raise KeyError("broken")


class BuildValuesTest(unittest.TestCase):
    def test_results(self):
        # Every case starts with a marker below its operands, so that a
        # handler taking too much or too little shows in the returned pair.
        cases = [
            ("args 0", [(O.BUILD_ARGS, 0)], ()),
            ("args 3", [(O.CONST3, (1, 2, 3)), (O.BUILD_ARGS, 3)], (1, 2, 3)),
            ("list 0", [(O.BUILD_LIST, 0)], []),
            ("list 3", [(O.CONST3, (1, 2, 3)), (O.BUILD_LIST, 3)], [1, 2, 3]),
            ("list const", [(O.BUILD_LIST_CONST, (1, 2))], [1, 2]),
            ("list const of range", [(O.BUILD_LIST_CONST, range(3))], [0, 1, 2]),
            ("append 2", [(O.BUILD_LIST_CONST, (0,)), (O.CONST2, ("a", "b")),
                          (O.BUILD_LIST_APPEND, 2)], [0, "a", "b"]),
            ("append 0", [(O.BUILD_LIST_CONST, (0,)), (O.BUILD_LIST_APPEND, 0)], [0]),
            ("append const", [(O.BUILD_LIST, 0), (O.BUILD_LIST_APPEND_CONST, (1, 2))], [(1, 2)]),
            ("extend list", [(O.BUILD_LIST_CONST, (0,)), (O.CONST, [1, 2]),
                             (O.BUILD_LIST_EXTEND, None)], [0, 1, 2]),
            ("extend generator", [(O.BUILD_LIST, 0), (O.CONST, gen(4, 5)),
                                  (O.BUILD_LIST_EXTEND, None)], [4, 5]),
            ("extend const tuple", [(O.BUILD_LIST_CONST, (0,)),
                                    (O.BUILD_LIST_EXTEND_CONST, (1, 2))], [0, 1, 2]),
            ("extend const str", [(O.BUILD_LIST, 0), (O.BUILD_LIST_EXTEND_CONST, "ab")],
             ["a", "b"]),
            ("kwds 0", [(O.BUILD_KWDS, 0)], {}),
            ("kwds 2", [(O.CONST4, ("a", 1, "b", 2)), (O.BUILD_KWDS, 2)], {"a": 1, "b": 2}),
            ("kwds later key wins", [(O.CONST4, ("a", 1, "a", 2)), (O.BUILD_KWDS, 2)], {"a": 2}),
            ("kwds names", [(O.CONST2, (1, 2)), (O.BUILD_KWDS_NAMES, ("x", "y"))],
             {"x": 1, "y": 2}),
            ("kwds no names", [(O.BUILD_KWDS_NAMES, ())], {}),
            ("combine 0", [(O.COMBINE_ARGS, 0)], ()),
            ("combine 1 list", [(O.CONST, [1, 2]), (O.COMBINE_ARGS, 1)], (1, 2)),
            ("combine 2", [(O.CONST2, ((1,), [2, 3])), (O.COMBINE_ARGS, 2)], (1, 2, 3)),
            ("combine 3 iterables", [(O.CONST3, (gen(1), "ab", {3: 0})), (O.COMBINE_ARGS, 3)],
             (1, "a", "b", 3)),
            ("combine kwds 0", [(O.COMBINE_KWDS, 0)], {}),
            ("combine kwds last wins", [(O.CONST2, ({"a": 1}, {"a": 2, "b": 3})),
                                        (O.COMBINE_KWDS, 2)], {"a": 2, "b": 3}),
            ("combine kwds mapping", [(O.CONST2, (Mapping(k=1), {"j": 2})), (O.COMBINE_KWDS, 2)],
             {"k": 1, "j": 2}),
        ]
        marker = object()
        for label, rows, expected in cases:
            with self.subTest(label):
                result = run(ret((O.CONST, marker), *rows, n=2))
                self.assertIs(result[0], marker)
                self.assertEqual(result[1], expected)
                self.assertIs(type(result[1]), type(expected))

    def test_values_past_the_inline_segment(self):
        # 20 values outgrow a frame's inline segment and spill into a heap
        # block: the builders still see them in push order.
        values = [(O.CONST, i) for i in range(20)]
        self.assertEqual(run(ret(*values, (O.BUILD_ARGS, 20))), tuple(range(20)))
        self.assertEqual(run(ret(*values, (O.BUILD_LIST, 20))), list(range(20)))
        self.assertEqual(run(ret((O.BUILD_LIST, 0), *values, (O.BUILD_LIST_APPEND, 20))),
                         list(range(20)))
        self.assertEqual(run(ret(*values, (O.BUILD_KWDS, 10))),
                         {i: i + 1 for i in range(0, 20, 2)})

    def test_list_const_is_fresh_each_run(self):
        c = code(ret((O.BUILD_LIST_CONST, (1, 2))))
        first = drive(lib.Expression(c, namespace())())
        first.append(3)
        second = drive(lib.Expression(c, namespace())())
        self.assertEqual(second, [1, 2])
        self.assertIsNot(first, second)

    def test_combine_args_reuses_one_exact_tuple(self):
        t = (1, 2)
        self.assertIs(run(ret((O.CONST, t), (O.COMBINE_ARGS, 1))), t)

        class Tup(tuple):
            pass

        sub = Tup((1, 2))
        out = run(ret((O.CONST, sub), (O.COMBINE_ARGS, 1)))
        self.assertIs(type(out), tuple)
        self.assertEqual(out, (1, 2))

    def test_list_append_to_variable(self):
        for label, rows, nspec in [
            ("var", [(O.CONST, 1), (O.VAR_LIST_APPEND, "acc"), (O.CONST, 2),
                     (O.VAR_LIST_APPEND, "acc")], FAST),
            ("fast", [(O.CONST, 1), (O.FAST_LIST_APPEND, 0), (O.CONST, 2),
                      (O.FAST_LIST_APPEND, 0)], FAST),
        ]:
            with self.subTest(label):
                acc = []
                ns = namespace(nspec, acc=acc)
                # The appends push nothing: the marker is the value returned.
                self.assertEqual(run(ret((O.CONST, "m"), *rows), nspec, ns), "m")
                self.assertEqual(acc, [1, 2])

    def test_fast_list_append_through_a_ref(self):
        acc = []
        ns = namespace(FAST)
        ns.bind("acc", lib.Ref("acc", acc))
        run(ret((O.CONST, 7), (O.FAST_LIST_APPEND, 0), (O.CONST, None)), FAST, ns)
        self.assertEqual(acc, [7])

    def test_list_subclass_accepted(self):
        class L(list):
            pass

        acc = L()
        run(ret((O.CONST, 1), (O.VAR_LIST_APPEND, "acc"), (O.CONST, None)), FAST, acc=acc)
        self.assertEqual(acc, [1])
        out = run(ret((O.CONST, L([0])), (O.CONST2, (1, 2)), (O.BUILD_LIST_APPEND, 2)))
        self.assertEqual(out, [0, 1, 2])
        self.assertIs(type(out), L)

    def test_errors(self):
        cases = [
            ("args underrun", [(O.CONST2, (1, 2)), (O.BUILD_ARGS, 3)], RuntimeError,
             "stack pop tail underrun. requested: 3, available: 2"),
            ("list underrun", [(O.CONST2, (1, 2)), (O.BUILD_LIST, 3)], RuntimeError,
             "stack pop tail ptr underrun. requested: 3, available: 2"),
            ("list const not iterable", [(O.BUILD_LIST_CONST, 5)], TypeError, "not iterable"),
            ("var append to tuple", [(O.CONST, 1), (O.VAR_LIST_APPEND, "t")], TypeError,
             "^#list-append requires a list, not tuple$"),
            ("var append unbound", [(O.CONST, 1), (O.VAR_LIST_APPEND, "nope")], NameError, "nope"),
            ("var append underrun", [(O.VAR_LIST_APPEND, "acc")], RuntimeError, "underrun"),
            ("fast append to tuple", [(O.CONST, (1,)), (O.FAST_STORE, 0), (O.CONST, 1),
                                      (O.FAST_LIST_APPEND, 0)], TypeError,
             "^#list-append requires a list, not tuple$"),
            ("fast append empty", [(O.CONST, 1), (O.FAST_LIST_APPEND, 1)], NameError,
             "Empty reference: other"),
            ("append to non-list", [(O.CONST2, ((1,), 2)), (O.BUILD_LIST_APPEND, 1)], TypeError,
             r"^BUILD_LIST_APPEND requires list, not \(1,\)$"),
            ("append underrun", [(O.CONST, [1]), (O.BUILD_LIST_APPEND, 1)], RuntimeError,
             "underrun"),
            ("append const to non-list", [(O.CONST, "s"), (O.BUILD_LIST_APPEND_CONST, 1)],
             TypeError, "^BUILD_LIST_APPEND_CONST requires list, not 's'$"),
            ("append const underrun", [(O.BUILD_LIST_APPEND_CONST, 1)], RuntimeError, "underrun"),
            ("extend non-list", [(O.CONST2, ((), [1])), (O.BUILD_LIST_EXTEND, None)], TypeError,
             r"^BUILD_LIST_EXTEND requires list, not \(\)$"),
            ("extend by int", [(O.BUILD_LIST, 0), (O.CONST, 3), (O.BUILD_LIST_EXTEND, None)],
             TypeError, "'int' object is not iterable"),
            ("extend underrun", [(O.CONST, [1]), (O.BUILD_LIST_EXTEND, None)], RuntimeError,
             "underrun"),
            ("extend const non-list", [(O.CONST, 1), (O.BUILD_LIST_EXTEND_CONST, (1,))],
             TypeError, "^BUILD_LIST_EXTEND_CONST requires list, not 1$"),
            ("extend const not iterable", [(O.BUILD_LIST, 0), (O.BUILD_LIST_EXTEND_CONST, 4)],
             TypeError, "not iterable"),
            ("extend const iteration fails", [(O.BUILD_LIST, 0),
                                              (O.BUILD_LIST_EXTEND_CONST, BadIter())],
             KeyError, "broken"),
            ("kwds underrun", [(O.CONST3, (1, 2, 3)), (O.BUILD_KWDS, 2)], RuntimeError,
             "underrun"),
            ("kwds unhashable key", [(O.CONST2, ([], 1)), (O.BUILD_KWDS, 1)], TypeError,
             "unhashable"),
            ("kwds names not tuple", [(O.CONST, 1), (O.BUILD_KWDS_NAMES, ["a"])], TypeError,
             r"^BUILD_KWDS_NAMES names must be tuple, not \['a'\]$"),
            ("kwds names underrun", [(O.CONST, 1), (O.BUILD_KWDS_NAMES, ("a", "b"))],
             RuntimeError, "underrun"),
            ("combine 1 not iterable", [(O.CONST, 1), (O.COMBINE_ARGS, 1)], TypeError,
             "not iterable"),
            ("combine 2 not iterable", [(O.CONST2, ((1,), 2)), (O.COMBINE_ARGS, 2)], TypeError,
             "not iterable"),
            ("combine underrun", [(O.CONST, (1,)), (O.COMBINE_ARGS, 2)], RuntimeError,
             "underrun"),
            ("combine kwds int", [(O.CONST2, ({}, 5)), (O.COMBINE_KWDS, 2)], TypeError,
             "^argument after \\*\\*: must be a mapping, not int$"),
            ("combine kwds other error", [(O.CONST, BadKeys()), (O.COMBINE_KWDS, 1)], ValueError,
             "no keys today"),
            ("combine kwds underrun", [(O.CONST, {}), (O.COMBINE_KWDS, 2)], RuntimeError,
             "underrun"),
            ("class underrun ns", [(O.BUILD_CLASS, None)], RuntimeError,
             r"^BUILD_CLASS stack underrun \(ns\)$"),
            ("class underrun pos", [(O.CONST, {}), (O.BUILD_CLASS, None)], RuntimeError,
             r"^BUILD_CLASS stack underrun \(pos\)$"),
            ("class head too short", [(O.CONST2, (("C",), {})), (O.BUILD_CLASS, None)], TypeError,
             "BUILD_CLASS"),
            ("class head too long", [(O.CONST2, (("C", (), None, 4), {})), (O.BUILD_CLASS, None)],
             TypeError, "BUILD_CLASS"),
            ("class head not a sequence", [(O.CONST2, (3, {})), (O.BUILD_CLASS, None)], TypeError,
             "not iterable"),
            ("function names not tuples", [(O.CONST, None), (O.BUILD_FUNCTION, (["a"], ()))],
             TypeError, r"^BUILD_FUNCTION names must be tuples, not \['a'\] and \(\)$"),
            ("function underrun", [(O.BUILD_FUNCTION, ((), ()))], RuntimeError, "underrun"),
            ("function defaults underrun", [(O.CONST, None), (O.BUILD_FUNCTION, (("a",), ()))],
             RuntimeError, "underrun"),
        ]
        for label, rows, exc, pattern in cases:
            with self.subTest(label):
                ns = namespace(FAST, t=(1,), acc=[])
                with self.assertRaisesRegex(exc, pattern):
                    run(ret(*rows), FAST, ns)

    def test_failed_extend_leaves_consumed_items(self):
        target = []
        with self.assertRaises(KeyError):
            run(ret((O.CONST, target), (O.BUILD_LIST_EXTEND_CONST, BadIter())))
        self.assertEqual(target, [1])


class BuildReferencesTest(LeakCheck, unittest.TestCase):
    def test_references_balance(self):
        # Each program moves, copies and drops references to the marker; after
        # the run only the code's pool keeps it.
        m = object()
        programs = [
            ret((O.CONST3, (m, m, m)), (O.BUILD_ARGS, 3), (O.POP, 1), (O.CONST, None)),
            ret((O.CONST2, (m, m)), (O.BUILD_LIST, 2)),
            ret((O.BUILD_LIST, 0), (O.CONST2, (m, m)), (O.BUILD_LIST_APPEND, 2), (O.POP, 1),
                (O.CONST, None)),
            ret((O.CONST4, ("k", m, "j", m)), (O.BUILD_KWDS, 2), (O.POP, 1), (O.CONST, None)),
            ret((O.CONST2, (m, m)), (O.BUILD_KWDS_NAMES, ("a", "b")), (O.POP, 1),
                (O.CONST, None)),
            ret((O.CONST2, ((m,), [m])), (O.COMBINE_ARGS, 2), (O.POP, 1), (O.CONST, None)),
            ret((O.CONST2, ({"a": m}, {"b": m})), (O.COMBINE_KWDS, 2), (O.POP, 1),
                (O.CONST, None)),
            # Failing paths release what they popped or built.
            ret((O.CONST2, (m, (m,))), (O.BUILD_LIST_APPEND, 1)),
            ret((O.CONST3, ((m,), [m], m)), (O.COMBINE_ARGS, 3)),
            ret((O.CONST3, ({"a": m}, {"b": m}, m)), (O.COMBINE_KWDS, 3)),
            ret((O.CONST2, ((m,), m)), (O.BUILD_CLASS, None)),
            ret((O.CONST3, (m, m, m)), (O.BUILD_FUNCTION, (("a", "b"), ()))),
            ret((O.CONST2, ((m,), m)), (O.VAR_LIST_APPEND, "t")),
        ]
        for i, rows in enumerate(programs):
            with self.subTest(i):
                c = code(rows, FAST)
                before = sys.getrefcount(m)
                for _ in range(5):
                    try:
                        drive(lib.Expression(c, namespace(FAST, t=(m,)))())
                    except Exception:
                        pass
                self.assertEqual(sys.getrefcount(m), before)

    def test_no_leak_over_repeated_runs(self):
        c = code(ret((O.CONST2, ((1,), [2, 3])), (O.COMBINE_ARGS, 2),
                     (O.CONST4, ("a", 1, "b", 2)), (O.BUILD_KWDS, 2),
                     (O.CONST, {"c": 3}), (O.COMBINE_KWDS, 2),
                     (O.BUILD_LIST_CONST, (1, 2)), (O.BUILD_LIST_EXTEND_CONST, range(3)),
                     (O.CONST, gen()), (O.BUILD_LIST_EXTEND, None),
                     (O.BUILD_ARGS, 3)))
        self.assertNoLeak(lambda: drive(lib.Expression(c, namespace())()), repeat=2000)

        def failing():
            try:
                drive(lib.Expression(bad, namespace())())
            except TypeError:
                pass

        bad = code(ret((O.CONST2, ({"a": 1}, 3)), (O.COMBINE_KWDS, 2)))
        self.assertNoLeak(failing, repeat=2000)


def function_spec(formals=None, rows=((O.RETURN_CONST, None),), name="f"):
    """A FunctionSpec whose code's locals are the formals, in their groups'
    order."""
    formals = formals or ()
    local = tuple(n for group in formals for n in (group or ()))
    return lib.FunctionSpec(name, lib.FormalsSpec(*formals), code(list(rows), spec(local)))


class BuildFunctionTest(LeakCheck, unittest.TestCase):
    def run_build(self, rows, ns=None):
        return run(ret(*rows), None, ns)

    def test_defaults_and_annotations(self):
        # Deepest first: the annotation values, the default values, the FunctionSpec.
        spec_ = function_spec(((), (), ("a", "b")), [(O.FAST2, (0, 1)), (O.RETURN, 2)])
        f = self.run_build([(O.CONST, "ann"), (O.CONST2, (1, 2)), (O.CONST, spec_),
                            (O.BUILD_FUNCTION, (("a", "b"), ("return",)))])
        self.assertIsInstance(f, lib.function)
        self.assertEqual(f.__name__, "f")
        self.assertEqual(f.formals.defaults, {"a": 1, "b": 2})
        self.assertEqual(f.__annotations__, {"return": "ann"})
        self.assertEqual(drive(f()), (1, 2))
        self.assertEqual(drive(f(b=5)), (1, 5))

    def test_without_defaults(self):
        f = self.run_build([(O.CONST, function_spec((("a",),))), (O.BUILD_FUNCTION, ((), ()))])
        self.assertIsNone(f.formals.defaults)
        self.assertEqual(f.__annotations__, {})

    def test_module_of_the_enclosing_module_namespace(self):
        mod = lib.ModuleNamespace("my.mod", {})
        inner = spec().get_namespace(spec().get_namespace(mod))
        f = self.run_build([(O.CONST, function_spec()), (O.BUILD_FUNCTION, ((), ()))], inner)
        self.assertEqual(f.__module__, "my.mod")
        f = self.run_build([(O.CONST, function_spec()), (O.BUILD_FUNCTION, ((), ()))])
        self.assertIsNone(f.__module__)

    def test_no_leak(self):
        spec_ = function_spec(((), (), ("a",)))
        c = code(ret((O.CONST, "ann"), (O.CONST2, (1, spec_)),
                     (O.BUILD_FUNCTION, (("a",), ("return",)))))
        self.assertNoLeak(lambda: drive(lib.Expression(c, namespace())()), repeat=2000)

    def test_not_a_function_spec(self):
        with self.assertRaisesRegex(TypeError, "FunctionSpec"):
            self.run_build([(O.CONST, 3), (O.BUILD_FUNCTION, ((), ()))])


class BuildClassTest(unittest.TestCase):
    def build(self, head, body):
        return run(ret((O.CONST2, (head, body)), (O.BUILD_CLASS, None)))

    def test_heads(self):
        class Meta(type):
            pass

        class Base:
            pass

        for label, head, meta in [
            ("two items", ("C", (Base,)), type),
            ("none metaclass", ("C", (Base,), None), type),
            ("list head", ["C", (Base,)], type),
            ("metaclass", ("C", (Base,), Meta), Meta),
        ]:
            with self.subTest(label):
                # The body's bindings become the class's attributes, and the
                # built class is stored under "__class__" in the body.
                body = namespace(spec(("x", "__class__")), x=5)
                cls = self.build(head, body)
                self.assertEqual(cls.__name__, "C")
                self.assertIs(type(cls), meta)
                self.assertTrue(issubclass(cls, Base))
                self.assertEqual(cls.x, 5)
                self.assertIs(body["__class__"], cls)


if __name__ == "__main__":
    unittest.main()
