"""Multiple values: construction, the container protocols, equality and hash,
addition, the renderings, calls from the host and from compiled code, and the
packing of results."""

import gc
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, expression, forwarding_loop, run
from tests.support import LeakCheck

values = lib.values


def f(*args, **kwargs):
    return args, kwargs


def parts(v):
    """The positionals and keywords of a values object."""
    return tuple(v), {k: v[k] for k in v.keys()}


class ConstructionTest(unittest.TestCase):
    def test_contents(self):
        v = values(1, 2, a=3)
        self.assertEqual(parts(v), ((1, 2), {"a": 3}))
        self.assertEqual(parts(values()), ((), {}))
        self.assertIs(type(v), values)

    def test_not_subclassable_and_evaluator_callable(self):
        with self.assertRaises(TypeError):
            type("Sub", (values,), {})
        self.assertEqual(values.__mro__[1].__name__, "_QelEvaluated")


class ContainerTest(unittest.TestCase):
    def test_items_and_lengths(self):
        v = values(7, x=1)
        self.assertEqual((v[0], v[-1], v["x"]), (7, 7, 1))
        self.assertEqual(len(v), 1)
        self.assertEqual(list(v), [7])
        self.assertEqual(len(values(1, 2, a=1, b=2, c=3)), 2)

    def test_missing_items(self):
        v = values(7, x=1)
        for key, exc in [(1, IndexError), (-2, IndexError), (2 ** 100, IndexError),
                         (-(2 ** 100), IndexError), ("y", KeyError), (1.0, KeyError),
                         (True, KeyError)]:
            with self.subTest(key=key), self.assertRaises(exc) as cm:
                v[key]
            if exc is KeyError:
                self.assertEqual(cm.exception.args, (repr(key),))
        with self.assertRaises(KeyError):
            values()["x"]

    def test_truth(self):
        for v, truth in [(values(), False), (values(0), True), (values(a=0), True)]:
            with self.subTest(v=v):
                self.assertIs(bool(v), truth)

    def test_keys(self):
        self.assertEqual(list(values(1).keys()), [])
        self.assertEqual(type(values().keys()).__name__, "tuple_iterator")
        keys = values(a=1, b=2).keys()
        self.assertEqual(type(keys).__name__, "dict_keys")
        self.assertEqual(list(keys), ["a", "b"])


class EqualityTest(unittest.TestCase):
    CASES = [
        (values(1, 2), (1, 2), True),
        (values(1, 2), [1, 2], False),
        (values(a=1), {"a": 1}, True),
        (values(), {}, True),
        (values(), (), True),
        (values(1, a=1), (1,), False),
        (values(1, a=1), {"a": 1}, False),
        (values(a=1), {"a": 2}, False),
        (values(1, a=1), values(1, a=1), True),
        (values(1, a=1), values(1, a=2), False),
        (values(1, a=1), values(1), False),
        (values(1), values(1), True),
        (values(1), 1, False),
    ]

    def test_table(self):
        for a, b, eq in self.CASES:
            with self.subTest(a=a, b=b):
                self.assertIs(a == b, eq)
                self.assertIs(a != b, not eq)
                self.assertIs(b == a, eq)

    def test_ordering_refused(self):
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            with self.subTest(op=op), self.assertRaisesRegex(TypeError,
                                                             "unsupported values comparison"):
                getattr(values(1), op)(values(2))
        with self.assertRaises(TypeError):
            values(1) < (2,)

    def test_comparison_errors_pass(self):
        class Bad:
            def __eq__(self, other):
                raise ZeroDivisionError("eq")
        with self.assertRaises(ZeroDivisionError):
            values(Bad()) == (Bad(),)
        with self.assertRaises(ZeroDivisionError):
            values(a=Bad()) == values(a=Bad())

    def test_hash(self):
        self.assertEqual(hash(values(1, 2)), hash((1, 2)))
        self.assertEqual(hash(values()), hash(()))
        self.assertEqual(hash(values(1, a=2, b=3)), hash(values(1, b=3, a=2)))
        self.assertNotEqual(hash(values(1, a=2)), hash(values(1)))
        self.assertEqual({values(1, 2): "x"}[(1, 2)], "x")
        with self.assertRaises(TypeError):
            hash(values([]))
        with self.assertRaises(TypeError):
            hash(values(a=[]))

    def test_deep_nesting_does_not_crash(self):
        v = values()
        for _ in range(200000):
            v = values(v)
        with self.assertRaises(RecursionError):
            hash(v)
        del v  # released through the trashcan


class AdditionTest(unittest.TestCase):
    CASES = [
        (values(1), values(2, b=1), ((1, 2), {"b": 1})),
        (values(1, a=1), values(2, a=2, b=3), ((1, 2), {"a": 2, "b": 3})),
        (values(1, a=1), values(2), ((1, 2), {"a": 1})),
        (values(1), [2, 3], ((1, 2, 3), {})),
        (values(1, a=1), {"a": 5, "c": 6}, ((1,), {"a": 5, "c": 6})),
        ((0,), values(1), ((0, 1), {})),
        ([0], values(1, k=2), ((0, 1), {"k": 2})),
        ({"k": 1}, values(2), ((2,), {"k": 1})),
        ({"k": 1, "j": 0}, values(2, k=9), ((2,), {"k": 9, "j": 0})),
        (values(), {}, ((), {})),
    ]

    def test_table(self):
        for left, right, expected in self.CASES:
            with self.subTest(left=left, right=right):
                got = left + right
                self.assertIs(type(got), values)
                self.assertEqual(parts(got), expected)

    def test_operands_are_unchanged(self):
        left = values(1, a=1)
        _ = left + values(b=2)
        _ = left + {"c": 3}
        self.assertEqual(parts(left), ((1,), {"a": 1}))

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, "keywords must be strings"):
            values(1) + {1: 2}
        with self.assertRaisesRegex(TypeError, "keywords must be strings"):
            {1: 2} + values(1)
        with self.assertRaises(TypeError):
            values(1) + 5


class RenderingTest(unittest.TestCase):
    def test_repr(self):
        for v, text in [(values(1, 2, a=3), "values(1, 2, a=3)"), (values(), "values()"),
                        (values("s", k=[1]), "values('s', k=[1])")]:
            with self.subTest(text=text):
                self.assertEqual(repr(v), text)

    def test_printed_form(self):
        for v, text in [(values(1, 2, a=3), "(values 1 2 a: 3)"), (values(), "(values)"),
                        (values("s", k=[1]), '(values "s" k: #[1])')]:
            with self.subTest(text=text):
                self.assertEqual(v.__qel_repr__(), text)
                self.assertEqual(lib.qel_repr(v), text)

    def test_recursive_printed_form(self):
        box = []
        v = values(box)
        box.append(v)
        self.assertEqual(v.__qel_repr__(), "(values #[...])")
        self.assertEqual(repr(v), "values([values([...])])")

    def test_docstrings(self):
        self.assertEqual(values.keys.__doc__, "V.keys()")
        self.assertEqual(values.__qel_repr__.__doc__,
                         "V.__qel_repr__() -> str\nThe constructing s-expression form")


class HostCallTest(unittest.TestCase, LeakCheck):
    def test_call_merges_arguments(self):
        v = values(1, 2, k=0)
        self.assertEqual(v(f, 3, k=9), ((1, 2, 3), {"k": 9}))
        self.assertEqual(v(f), ((1, 2), {"k": 0}))
        self.assertEqual(values()(f, 1, a=1), ((1,), {"a": 1}))
        self.assertEqual(values(a=1, b=2)(f, b=3, c=4), ((), {"a": 1, "b": 3, "c": 4}))

    def test_many_arguments_go_to_the_heap(self):
        v = values(*range(10), **{"k%d" % i: i for i in range(10)})
        args, kwargs = v(f, *range(10, 20), k0=-1, z=1)
        self.assertEqual(args, tuple(range(20)))
        self.assertEqual(kwargs, dict({"k%d" % i: i for i in range(10)}, k0=-1, z=1))

    def test_needs_a_function(self):
        msg = "values objects must be called with at least one argument, the function to apply"
        for call in (lambda: values(1)(), lambda: values(1)(k=f)):
            with self.assertRaisesRegex(TypeError, "^%s$" % msg):
                call()

    def test_errors_of_the_function_pass(self):
        with self.assertRaises(ZeroDivisionError):
            values(1, 0)(lambda a, b: a / b)

    def test_no_leak(self):
        v = values(1, 2, k=0)
        self.assertNoLeak(lambda: v(f, 3, k=9))
        self.assertNoLeak(lambda: v + values(4, z=1))
        self.assertNoLeak(lambda: hash(values(1, a=2)))
        self.assertNoLeak(lambda: values(1, a=2).__qel_repr__())

    def test_released_by_the_collector(self):
        class Box:
            pass
        box = Box()
        box.v = values(box, a=box)
        ref = weakref.ref(box)
        del box
        gc.collect()
        self.assertIsNone(ref())


class CompiledCallTest(unittest.TestCase, LeakCheck):
    """A values object called from compiled code hands the call to the
    evaluator's call machinery."""

    def run_call(self, callee_rows, n):
        return run(callee_rows + [(O.CALL, n), (O.RETURN, 1)])

    def test_call_with_a_host_function(self):
        rows = [(O.CONST, values(1, 2, k=0)), (O.CONST, f), (O.CONST, 3)]
        self.assertEqual(self.run_call(rows, 2), ((1, 2, 3), {"k": 0}))

    def test_call_with_keywords(self):
        rows = [(O.CONST, values(1, k=0)), (O.CONST, f), (O.CONST, 3), (O.CONST, 9),
                (O.CONST, ("k",)), (O.CALL_NAMES, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((1, 3), {"k": 9}))
        self.assertNoLeak(lambda: run(rows), repeat=2000)

    def test_call_with_an_expression_runs_it_in_the_same_evaluation(self):
        inner = expression([(O.CONST, "inner"), (O.RETURN, 1)])
        self.assertEqual(self.run_call([(O.CONST, values()), (O.CONST, inner)], 1), "inner")

    def test_tail_call(self):
        rows = [(O.CONST, values(5)), (O.CONST, f), (O.TAIL_CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((5,), {}))

    def test_tail_position_is_kept(self):
        def loop(tail):
            return forwarding_loop(lambda fn: values(), lambda op, arg: [
                (O.VAR, "loop"), *arg, (op, ("fwd", 2))], tail)
        rows = lambda fn: [(O.CONST, fn), (O.CONST, 100000), (O.CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows(loop(True))), "done")
        with self.assertRaises(RecursionError):
            run(rows(loop(False)))

    def test_call_without_function(self):
        with self.assertRaisesRegex(TypeError, "at least one argument, the function to apply"):
            self.run_call([(O.CONST, values(1))], 0)


if __name__ == "__main__":
    unittest.main()
