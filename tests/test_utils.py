"""The utility functions: apply (from the host and from compiled code),
reapply, identity, _pass, constantly, the builders, list_append, the chained
access functions, build_dict and build_class."""

import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, expression, forwarding_loop, run
from tests.support import LeakCheck

cons, nil = lib.cons, lib.nil


def f(*args, **kwargs):
    return args, kwargs


class ModuleTest(unittest.TestCase):
    NAMES = ["reapply", "identity", "qel_repr", "qel_repr_register", "qel_repr_unregister",
             "qel_repr_registry_clear", "qel_repr_registry_snapshot", "_pass", "build_tuple",
             "build_list", "list_append", "build_set", "build_str", "getattr_star",
             "hasattr_star", "getitem_star", "hasitem_star", "build_dict", "build_class"]

    def test_functions_are_bound_to_the_module(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                fn = getattr(lib, name)
                self.assertIs(fn.__self__, lib)
                self.assertEqual(fn.__name__, name)
                self.assertTrue(fn.__doc__.startswith(name + "("))

    def test_docstrings(self):
        self.assertEqual(lib.getattr_star.__doc__,
                         "getattr_star(obj, attrlist[, default]) -> value\nChained attribute "
                         "access through attrlist; optional default on\nAttributeError.")
        self.assertEqual(lib.constantly.__doc__, "A callable that always returns the same value")
        self.assertEqual(type(lib.apply).__doc__,
                         "Callable helper implementing apply(func, args=(), kwargs=None)")

    def test_apply_object(self):
        self.assertEqual(repr(lib.apply), "<qelvani apply>")
        self.assertEqual(type(lib.apply).__name__, "apply")
        self.assertEqual(type(lib.apply).__mro__[1].__name__, "_QelEvaluated")
        with self.assertRaises(TypeError):
            type("Sub", (type(lib.apply),), {})


class ApplyTest(unittest.TestCase, LeakCheck):
    def test_argument_forms(self):
        for args in [cons(1, 2, nil), lib.bracket_cons(1, 2, lib.bracket_nil), [1, 2], (1, 2),
                     range(1, 3), iter([1, 2])]:
            with self.subTest(args=args):
                self.assertEqual(lib.apply(f, args), ((1, 2), {}))
        for args in [None, nil, (), []]:
            with self.subTest(args=args):
                self.assertEqual(lib.apply(f, args), ((), {}))
        self.assertEqual(lib.apply(f), ((), {}))
        # A dotted chain passes its improper end as the last argument.
        self.assertEqual(lib.apply(f, cons(1, 2)), ((1, 2), {}))

    def test_tuple_subclass_is_taken_as_it_is(self):
        class T(tuple):
            pass
        seen = []
        lib.apply(lambda *a: seen.append(a), T((1, 2)))
        self.assertEqual(seen, [(1, 2)])

    def test_keywords(self):
        self.assertEqual(lib.apply(f, (1,), {"a": 2}), ((1,), {"a": 2}))
        self.assertEqual(lib.apply(f, (), None), ((), {}))
        self.assertEqual(lib.apply(func=f, args=[1], kwargs={"k": 0}), ((1,), {"k": 0}))
        for kwargs in ([], (), 0, lib.values(a=1)):
            with self.subTest(kwargs=kwargs), self.assertRaisesRegex(
                    TypeError, "^apply kwargs must be a dict or None$"):
                lib.apply(f, (), kwargs)

    def test_bad_calls(self):
        with self.assertRaises(TypeError):
            lib.apply()
        with self.assertRaises(TypeError):
            lib.apply(f, (), None, 1)
        with self.assertRaises(TypeError):
            lib.apply(f, 5)
        with self.assertRaises(ZeroDivisionError):
            lib.apply(lambda: 1 / 0)

    def test_applying_itself_without_end(self):
        args = [lib.apply]
        args.append(args)
        with self.assertRaises(RecursionError):
            lib.apply(lib.apply, args)

    def test_no_leak(self):
        self.assertNoLeak(lambda: lib.apply(f, cons(1, 2, nil), {"a": 1}))
        self.assertNoLeak(lambda: lib.apply(f, [1, 2]))


class CompiledApplyTest(unittest.TestCase, LeakCheck):
    """apply called from compiled code runs the applied callable through the
    evaluator's call machinery."""

    def call(self, *operands, names=None):
        rows = [(O.CONST, lib.apply)] + [(O.CONST, v) for v in operands]
        if names is None:
            rows.append((O.CALL, len(operands)))
        else:
            rows += [(O.CONST, names), (O.CALL_NAMES, len(operands) - len(names))]
        return run(rows + [(O.RETURN, 1)])

    def test_positional_forms(self):
        self.assertEqual(self.call(f), ((), {}))
        self.assertEqual(self.call(f, cons(1, 2, nil)), ((1, 2), {}))
        self.assertEqual(self.call(f, [1], {"k": 2}), ((1,), {"k": 2}))
        self.assertEqual(self.call(f, None, None), ((), {}))

    def test_argument_count(self):
        for operands in [(), (f, (), None, 1)]:
            with self.subTest(n=len(operands)), self.assertRaisesRegex(
                    TypeError, "^apply expects 1, 2, or 3 arguments$"):
                self.call(*operands)

    def test_bad_kwargs(self):
        with self.assertRaisesRegex(TypeError, "apply kwargs must be a dict or None"):
            self.call(f, (), [])

    def test_named_arguments_follow_the_host_call(self):
        self.assertEqual(self.call(f, [1], {"k": 0}, names=("args", "kwargs")),
                         ((1,), {"k": 0}))
        with self.assertRaises(TypeError):
            self.call(f, 1, names=("bogus",))

    def test_expression_runs_in_the_same_evaluation(self):
        inner = expression([(O.CONST, "inner"), (O.RETURN, 1)])
        self.assertEqual(self.call(inner), "inner")

    def test_applying_itself_without_end(self):
        args = [lib.apply]
        args.append(args)
        with self.assertRaises(RecursionError):
            self.call(lib.apply, args)

    def test_no_leak(self):
        self.assertNoLeak(lambda: self.call(f, cons(1, 2, nil), {"k": 0}), repeat=2000)
        self.assertNoLeak(lambda: self.assertRaises(TypeError, self.call, f, (), []),
                          repeat=2000)

    def test_tail_position_is_kept(self):
        def loop(tail):
            return forwarding_loop(lambda fn: lib.apply, lambda op, arg: [
                (O.VAR, "loop"), *arg, (O.BUILD_LIST, 1), (op, ("fwd", 2))], tail)
        rows = lambda fn: [(O.CONST, fn), (O.CONST, 100000), (O.CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows(loop(True))), "done")
        with self.assertRaises(RecursionError):
            run(rows(loop(False)))

    def test_tail_call(self):
        rows = [(O.CONST, lib.apply), (O.CONST, f), (O.CONST, (3,)), (O.TAIL_CALL, 2),
                (O.RETURN, 1)]
        self.assertEqual(run(rows), ((3,), {}))


class SmallFunctionsTest(unittest.TestCase):
    def test_reapply(self):
        x = object()
        self.assertIs(lib.reapply(lambda v: [v], x, 0), x)
        self.assertIs(lib.reapply(lambda v: [v], x, -5), x)
        self.assertEqual(lib.reapply(lambda v: v + "f", "x", 3), "xfff")
        self.assertEqual(lib.reapply(func=lambda v: v * 2, data=1, count=4), 16)
        with self.assertRaises(ZeroDivisionError):
            lib.reapply(lambda v: 1 / v, 0, 2)
        with self.assertRaises(TypeError):
            lib.reapply(f, 1, "3")

    def test_identity_and_pass(self):
        x = object()
        self.assertIs(lib.identity(x), x)
        self.assertIsNone(lib._pass(1, 2, a=3))
        self.assertIsNone(lib._pass())
        with self.assertRaises(TypeError):
            lib.identity()

    def test_builders(self):
        self.assertEqual(lib.build_tuple(1, 2), (1, 2))
        self.assertEqual(lib.build_tuple(), ())
        self.assertEqual(lib.build_list(1, 2), [1, 2])
        self.assertEqual(lib.build_set(1, 2, 1), {1, 2})
        self.assertEqual(lib.build_str("a", 1, None), "a1None")
        with self.assertRaises(TypeError):
            lib.build_set([])
        # Of equal elements the first added stays.
        s = lib.build_set(1, 1.0)
        self.assertIs(type(next(iter(s))), int)

    def test_list_append(self):
        xs = []
        self.assertIsNone(lib.list_append(xs, 1))

        class L(list):
            pass
        ys = L()
        lib.list_append(ys, 2)
        self.assertEqual((xs, ys), ([1], [2]))
        with self.assertRaisesRegex(TypeError, r"^list_append requires list, not \(1, 2\)$"):
            lib.list_append((1, 2), 3)
        for args in [(), (xs,), (xs, 1, 2)]:
            with self.subTest(n=len(args)), self.assertRaisesRegex(
                    TypeError, "^list_append takes exactly 2 arguments$"):
                lib.list_append(*args)


class ConstantlyTest(unittest.TestCase, LeakCheck):
    def test_calls(self):
        c = lib.constantly(5)
        self.assertEqual(c(1, 2, x=3), 5)
        self.assertEqual(c(), 5)
        self.assertEqual(repr(c), "constantly(5)")
        self.assertEqual(repr(lib.constantly("a")), "constantly('a')")

    def test_construction_errors(self):
        for args in [(), (1, 2)]:
            with self.subTest(n=len(args)), self.assertRaisesRegex(TypeError, "constantly"):
                lib.constantly(*args)
        with self.assertRaisesRegex(TypeError, "^constantly takes no keyword arguments$"):
            lib.constantly(1, x=2)
        with self.assertRaises(TypeError):
            type("Sub", (lib.constantly,), {})

    def test_cycles_and_deep_chains_are_released(self):
        class Box:
            pass
        box = Box()
        box.c = lib.constantly(box)
        ref = weakref.ref(box)
        del box
        gc.collect()
        self.assertIsNone(ref())
        c = None
        for _ in range(1000000):
            c = lib.constantly(c)
        del c  # released through the trashcan, not recursively

    def test_no_leak(self):
        c = lib.constantly([1])
        self.assertNoLeak(lambda: c(1, a=2))
        self.assertNoLeak(lambda: lib.constantly(object()))


class Node:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class ChainedAccessTest(unittest.TestCase, LeakCheck):
    def test_getattr_star(self):
        o = Node(a=Node(b=1))
        self.assertEqual(lib.getattr_star(o, ["a", "b"]), 1)
        self.assertEqual(lib.getattr_star(o, ("a",)).b, 1)
        self.assertIsNone(lib.getattr_star(o, ["a", "c"], None))
        self.assertEqual(lib.getattr_star(o, ["x"], 7), 7)
        with self.assertRaises(AttributeError):
            lib.getattr_star(o, ["a", "c"])

    def test_a_str_is_a_list_of_one_character_names(self):
        o = Node(a=Node(b=2))
        self.assertEqual(lib.getattr_star(o, "ab"), 2)
        self.assertTrue(lib.hasattr_star(o, "ab"))

    def test_empty_lists(self):
        for fn, msg in [(lib.getattr_star, "attrlist is empty"),
                        (lib.hasattr_star, "attrlist is empty"),
                        (lib.getitem_star, "keylist is empty"),
                        (lib.hasitem_star, "keylist is empty")]:
            with self.subTest(fn=fn.__name__), self.assertRaisesRegex(ValueError, "^%s$" % msg):
                fn({}, [])
        # The default is not used for a list that cannot be walked.
        with self.assertRaisesRegex(ValueError, "attrlist is empty"):
            lib.getattr_star(Node(), [], None)

    def test_other_errors_pass_the_default(self):
        class Raising:
            @property
            def a(self):
                raise TypeError("from the property")

            def __getitem__(self, key):
                raise ZeroDivisionError("from getitem")
        with self.assertRaisesRegex(TypeError, "from the property"):
            lib.getattr_star(Raising(), ["a"], None)
        with self.assertRaises(ZeroDivisionError):
            lib.getitem_star(Raising(), [0], None)
        with self.assertRaises(TypeError):
            lib.getattr_star(Node(), 5, None)

    def test_hasattr_star(self):
        o = Node(a=Node(b=1))
        self.assertIs(lib.hasattr_star(o, ["a", "b"]), True)
        self.assertIs(lib.hasattr_star(o, ["a", "c"]), False)

        class Raising:
            @property
            def a(self):
                raise KeyError("not an attribute error")
        with self.assertRaises(KeyError):
            lib.hasattr_star(Raising(), ["a"])

    def test_getitem_star(self):
        d = {"a": [10, {"b": 2}]}
        self.assertEqual(lib.getitem_star(d, ["a", 1, "b"]), 2)
        self.assertEqual(lib.getitem_star(d, ["a", -2]), 10)
        for keys in (["x"], ["a", 5], ["a", 1, "c"]):
            with self.subTest(keys=keys):
                self.assertEqual(lib.getitem_star(d, keys, "dflt"), "dflt")
                with self.assertRaises(LookupError):
                    lib.getitem_star(d, keys)
        with self.assertRaises(TypeError):
            lib.getitem_star(d, ["a", "x"], None)

    def test_hasitem_star(self):
        d = {"a": [10, {"b": 2}]}

        class Failing:
            def __init__(self, exc):
                self.exc = exc

            def __getitem__(self, key):
                raise self.exc
        for keys, obj, answer in [(["a", 1, "b"], d, True), (["x"], d, False),
                                  (["a", 9], d, False), (["a", "x"], d, False),
                                  ([0], 5, False), ([0], Failing(KeyError("k")), False),
                                  ([0], Failing(TypeError("t")), False)]:
            with self.subTest(keys=keys, obj=obj):
                self.assertIs(lib.hasitem_star(obj, keys), answer)
        for exc in (ZeroDivisionError("z"), KeyboardInterrupt(), MemoryError(),
                    AttributeError("a")):
            with self.subTest(exc=type(exc).__name__), self.assertRaises(type(exc)):
                lib.hasitem_star(Failing(exc), [0])

    def test_intermediates_are_released(self):
        class Tracked:
            pass
        inner = Tracked()
        ref = weakref.ref(inner)
        lib.getattr_star(Node(a=Node(b=inner)), ["a", "b", "__class__"])
        del inner
        self.assertIsNone(ref())

    def test_no_leak(self):
        o = Node(a=Node(b=1))
        self.assertNoLeak(lambda: lib.getattr_star(o, ["a", "c"], None))
        self.assertNoLeak(lambda: lib.hasitem_star({}, ["a"]))
        self.assertNoLeak(lambda: lib.getitem_star({"a": {}}, ["a", "b"], 0))


class BuildDictTest(unittest.TestCase, LeakCheck):
    def test_item_forms(self):
        cases = [
            ((cons("k", "v", "w", nil),), {"k": "v"}),
            ((cons("k", "v"),), {"k": "v"}),
            ((lib.bracket_cons("k", "v", lib.bracket_nil),), {"k": "v"}),
            ((("a", 1), ["b", 2], "cd"), {"a": 1, "b": 2, "c": "d"}),
            ((("a", 1), ("a", 2)), {"a": 2}),
            ((), {}),
        ]
        for items, expected in cases:
            with self.subTest(items=items):
                self.assertEqual(lib.build_dict(*items), expected)

    def test_keywords_override(self):
        self.assertEqual(lib.build_dict(("a", 1), ("b", 2), a=3), {"a": 3, "b": 2})

    def test_bad_items(self):
        pair_msg = "^build_dict pair must have at least 2 elements$"
        item_msg = r"^build_dict items must be \(key, value\) pairs$"
        for item, msg in [(cons("k", nil), pair_msg),
                          (lib.bracket_cons("k", lib.bracket_nil), pair_msg),
                          ((1, 2, 3), item_msg), ((1,), item_msg), (5, item_msg),
                          ({"a": 1}, item_msg), (nil, item_msg)]:
            with self.subTest(item=item), self.assertRaisesRegex(ValueError, msg):
                lib.build_dict(item)
        with self.assertRaises(TypeError):
            lib.build_dict(([], 1))

    def test_no_leak(self):
        self.assertNoLeak(lambda: lib.build_dict(cons("k", "v", nil), ("a", 1), z=0))
        self.assertNoLeak(lambda: self.assertRaises(ValueError, lib.build_dict, (1, 2, 3)))


class BuildClassTest(unittest.TestCase):
    def test_plain_class(self):
        cls = lib.build_class("C", (), {"x": 1})
        self.assertEqual((cls.__name__, cls.x, type(cls)), ("C", 1, type))

    def test_metaclass(self):
        class Meta(type):
            pass
        self.assertIs(type(lib.build_class("C", (), {}, Meta)), Meta)
        self.assertIs(type(lib.build_class("C", (), {}, metaclass=None)), type)
        cls = lib.build_class(name="D", bases=(int,), namespace={})
        self.assertTrue(issubclass(cls, int))

    def test_argument_errors(self):
        with self.assertRaises(TypeError):
            lib.build_class("C", ())
        with self.assertRaisesRegex(TypeError, "name must be a str"):
            lib.build_class(5, (), {})


if __name__ == "__main__":
    unittest.main()
