"""Functions, expressions, FunctionSpecs and bound methods: construction and
its errors, the Python surface of each type, host calls (a Coroutine over a
fresh call namespace), calls from compiled code, self binding, closures and
the references all of it keeps."""

import gc
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, operand, run, spec
from tests.support import LeakCheck

ADD = operand("ADD")
SUB = operand("SUBTRACT")
RET_NONE = [(O.RETURN_CONST, None)]


def adder(ns=None, name=None):
    """A function of pos formals (a, b) returning a + b."""
    c = code([(O.FAST, 0), (O.FAST, 1), ADD, (O.RETURN, 1)], spec(local=("a", "b")))
    fs = lib.FormalsSpec(("a", "b"))
    if name is None:
        return lib.Function(c, namespace() if ns is None else ns, fs)
    return lib.FunctionSpec(name, fs, c)(None, namespace() if ns is None else ns)


def countdown():
    """down(n): 0 when n is 0, else down(n - 1) + 1, calling itself through
    the local slot of its own name (not a tail call)."""
    rows = [(O.FAST, 0), (O.JUMP_FALSE, "Z"),
            (O.FAST, 1), (O.FAST, 0), (O.CONST, 1), SUB, (O.CALL, 1),
            (O.CONST, 1), ADD, (O.RETURN, 1),
            (O.LABEL, "Z"), (O.RETURN_CONST, 0)]
    c = code(rows, spec(local=("n", "down")))
    return lib.FunctionSpec("down", lib.FormalsSpec(("n",)), c)(None, namespace())


def call_rows(fn, *args, names=None):
    """Rows calling fn with the positional args (and keyword names for the
    last len(names) of them) from compiled code and returning the result."""
    rows = [(O.CONST, fn)] + [(O.CONST, a) for a in args]
    if names is None:
        rows.append((O.CALL, len(args)))
    else:
        rows += [(O.CONST, names), (O.CALL_NAMES, len(args) - len(names))]
    return rows + [(O.RETURN, 1)]


class ConstructionTest(unittest.TestCase):
    def test_errors(self):
        c = code(RET_NONE)
        ns = namespace()
        fs = lib.FormalsSpec()
        cases = [
            ("code", lambda: lib.Function(3, ns, fs), "Function code must be Code, not 3"),
            ("formals spec", lambda: lib.Function(c, ns, fs()),
             "Function formals spec must be FormalsSpec, not <Formals"),
            ("parent", lambda: lib.Function(c, {}, fs),
             "Function parent namespace must be Namespace, not {}"),
            ("annotations", lambda: lib.Function(c, ns, fs, 3),
             "Function annotations must be dict, not 3"),
            ("keywords", lambda: lib.Function(c, ns, fs, annotations={}),
             "Function() takes no keyword arguments"),
            ("code.function formals", lambda: c.function(fs, ns),
             "Code.function formals must be Formals, not <FormalsSpec"),
            ("code.function parent", lambda: c.function(fs(), None),
             "Code.function parent must be Namespace, not None"),
            ("code.function_spec", lambda: c.function_spec(fs()),
             "Code.function_spec formals_spec must be FormalsSpec, not <Formals"),
            ("code.expression", lambda: c.expression(3),
             "Code.expression parent must be Namespace, not 3"),
            ("spec code first", lambda: lib.FunctionSpec("f", 5, 3),
             "function spec code must be Code, not 3"),
            ("spec formals", lambda: lib.FunctionSpec("f", fs(), c),
             "function spec formals must be FormalsSpec, not <Formals"),
            ("spec keywords", lambda: lib.FunctionSpec("f", fs, code=c),
             "FunctionSpec does not accept keyword arguments"),
            ("spec call keywords", lambda: lib.FunctionSpec("f", fs, c)(None, parent_ns=ns),
             "FunctionSpec does not accept keyword arguments"),
            ("spec call parent", lambda: lib.FunctionSpec("f", fs, c)(None, 3),
             "Function parent namespace must be Namespace, not 3"),
            ("spec call defaults", lambda: lib.FunctionSpec("f", fs, c)(5, ns),
             "defaults must be None or a dict, not: 5"),
            ("expression code", lambda: lib.Expression(3, ns),
             "Expression code must be Code, not 3"),
            ("expression namespace", lambda: lib.Expression(c, 3),
             "Expression namespace must be Namespace, not 3"),
            ("bound method", lambda: lib.BoundMethod(len, 1), "cannot create"),
        ]
        for label, make, message in cases:
            with self.subTest(label), self.assertRaises(TypeError) as cm:
                make()
            self.assertTrue(str(cm.exception).startswith(message), str(cm.exception))

    def test_makers_agree(self):
        c = code([(O.FAST, 0), (O.FAST, 1), ADD, (O.RETURN, 1)], spec(local=("a", "b")))
        fs = lib.FormalsSpec(("a",), None, ("b",))
        mns = lib.ModuleNamespace("m", {})
        made = [lib.Function(c, mns, fs), c.function(fs({"b": 10}), mns),
                c.function_spec(fs)({"b": 10}, mns), lib.FunctionSpec("g", fs, c)({"b": 10}, mns)]
        for f in made:
            with self.subTest(f=f):
                self.assertIs(type(f), lib.function)
                self.assertIs(f.code, c)
                self.assertEqual(drive(f(1, 2)), 3)
        for f in made[1:]:
            self.assertEqual(drive(f(1)), 11)
        self.assertIsNone(made[2].name)
        self.assertEqual(made[3].name, "g")
        self.assertIs(lib.Function, lib.function)

    def test_not_subclassable(self):
        for t in (lib.function, lib.Expression, lib.FunctionSpec, lib.BoundMethod):
            with self.subTest(t=t), self.assertRaises(TypeError):
                type("Sub", (t,), {})


class SurfaceTest(unittest.TestCase):
    def test_names(self):
        c = code(RET_NONE, name="codename")
        ns = namespace()
        plain = lib.Function(c, ns, lib.FormalsSpec())
        self.assertEqual((plain.__name__, plain.__qualname__), ("codename", "codename"))
        self.assertIsNone(plain.name)
        named = lib.FunctionSpec("specname", lib.FormalsSpec(), c)(None, ns)
        self.assertEqual(named.__name__, "specname")
        self.assertEqual(lib.FunctionSpec(None, lib.FormalsSpec(), c)(None, ns).__name__,
                         "codename")
        named.__name__ = "override"
        self.assertEqual((named.__name__, named.__qualname__, named.name),
                         ("override", "override", "specname"))
        named.__qualname__ = "Outer.override"
        self.assertEqual(named.__qualname__, "Outer.override")
        self.assertRegex(repr(named), r"^<qelvani function 'override' at 0x[0-9a-f]+>$")
        for attr in ("__name__", "__qualname__"):
            for bad in (3, None):
                with self.subTest(attr=attr, bad=bad), self.assertRaises(TypeError) as cm:
                    setattr(named, attr, bad)
                self.assertEqual(str(cm.exception), "%s must be set to a string object" % attr)
            with self.assertRaises(TypeError):
                delattr(named, attr)

    def test_module_doc_and_dict(self):
        c = code(RET_NONE)
        c.extras["doc"] = "the docstring"
        f = lib.Function(c, namespace(), lib.FormalsSpec())
        self.assertEqual(f.__doc__, "the docstring")
        f.__doc__ = "changed"
        self.assertEqual(f.__doc__, "changed")
        c2 = code(RET_NONE)
        c2.extras["doc"] = 5
        self.assertIsNone(lib.Function(c2, namespace(), lib.FormalsSpec()).__doc__)
        self.assertIsNone(f.__module__)
        f.__module__ = 7
        self.assertEqual(f.__module__, 7)
        del f.__module__
        self.assertIsNone(f.__module__)
        f.extra = [1]
        self.assertEqual(f.__dict__, {"extra": [1]})
        for attr in ("code", "formals", "name"):
            with self.subTest(attr=attr), self.assertRaises(AttributeError):
                setattr(f, attr, None)

    def test_descriptor_binding(self):
        f = adder()

        class K:
            m = f

        k = K()
        self.assertIs(K.m, f)
        self.assertIs(f.__get__(None, K), f)
        bound = k.m
        self.assertIs(type(bound), lib.BoundMethod)
        self.assertIs(bound.__func__, f)
        self.assertIs(bound.__self__, k)
        holder = K()
        holder.m = f  # an instance attribute does not bind
        self.assertIs(holder.m, f)

    def test_closures(self):
        parent = namespace(spec(local=("y", "z")), y=5)
        c = code(RET_NONE, spec(local=("a",), closure=("y", "z")))
        f = lib.Function(c, parent, lib.FormalsSpec(("a",)))
        # z was never assigned: its cell is empty and left out.
        self.assertEqual(f.closures, {"y": 5})
        parent.store("z", 6)
        self.assertEqual(f.closures, {"y": 5, "z": 6})
        self.assertEqual(adder().closures, {})


class HostCallTest(unittest.TestCase, LeakCheck):
    def test_call_gives_a_coroutine_over_a_fresh_namespace(self):
        f = adder()
        coro = f(1, 2)
        self.assertEqual(type(coro).__name__, "Coroutine")
        self.assertEqual(drive(coro), 3)
        cases = [((3, 4), {}, 7), ((), {"a": 1, "b": 2}, 3), ((10,), {"b": 5}, 15)]
        for args, kwargs, expected in cases:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(drive(f(*args, **kwargs)), expected)
        # A call namespace is a copy: locals of one call never show in the next.
        rows = [(O.FAST, 1), (O.RETURN, 1)]
        leftover = lib.Function(code(rows, spec(local=("a", "t"))), namespace(),
                                lib.FormalsSpec(("a",)))
        for _ in range(2):
            with self.assertRaises(NameError):
                drive(leftover(1))

    def test_binding_errors(self):
        f = adder()
        for args, kwargs in [((1,), {}), ((1, 2, 3), {}), ((1, 2), {"c": 3})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                f(*args, **kwargs)

    def test_keyword_names_equal_but_not_identical(self):
        # Keywords match formals by equality: a name built at run time (not
        # interned), or a str subclass, binds like the literal; a name that
        # only shares a prefix does not.
        class Name(str):
            pass

        f = adder()
        b = "".join(["b"])
        cases = [
            ({b: 2}, 3),
            ({Name("b"): 5}, 6),
            ({"".join(["a"]): 4, b: 1}, 5),
        ]
        for kwargs, expected in cases:
            with self.subTest(kwargs=kwargs):
                args = () if len(kwargs) == 2 else (1,)
                self.assertEqual(drive(f(*args, **kwargs)), expected)
        with self.assertRaisesRegex(TypeError, "got multiple values for argument a"):
            f(1, **{"".join(["a"]): 2})
        with self.assertRaisesRegex(TypeError, "missing positional argument b"):
            f(1, bb=2)

    def test_star_formals_are_bound_by_the_full_binder(self):
        rows = [(O.FAST, 0), (O.FAST, 1), (O.BUILD_ARGS, 2), (O.RETURN, 1)]
        f = lib.Function(code(rows, spec(local=("a", "rest"))), namespace(),
                         lib.FormalsSpec(("a",), None, None, None, "rest"))
        self.assertEqual(drive(f(1, 2, 3)), (1, (2, 3)))
        self.assertEqual(drive(f(1)), (1, ()))

    def test_yielding_code_makes_an_async_generator(self):
        f = lib.Function(code([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)]), namespace(),
                         lib.FormalsSpec())
        self.assertIs(type(f()), lib.AsyncGenerator)
        self.assertIs(type(run(call_rows(f))), lib.AsyncGenerator)

    def test_no_leak(self):
        f = adder()
        self.assertNoLeak(lambda: drive(f(1, 2)), repeat=3000)
        self.assertNoLeak(lambda: drive(f(1, b=2)), repeat=3000)

        def failing():
            try:
                f(1)
            except TypeError:
                pass

        self.assertNoLeak(failing, repeat=3000)

    def test_deep_chain_of_functions_is_freed(self):
        c = code(RET_NONE)
        ns = namespace()
        fs = lib.FormalsSpec()
        head = None
        for _ in range(300000):
            f = lib.Function(c, ns, fs)
            f.__module__ = head  # held by the function itself, not by a dict
            head = f
        del f
        del head  # freeing must not recurse once per function
        gc.collect()


class SelfBindingTest(unittest.TestCase):
    def own(self, name, local):
        """A function returning what its slot 1 holds."""
        c = code([(O.FAST, 1), (O.RETURN, 1)], spec(local=local))
        return lib.FunctionSpec(name, lib.FormalsSpec(("x",)), c)(None, namespace())

    def test_function_finds_itself_in_its_own_name_slot(self):
        f = self.own("f", ("x", "f"))
        for label, call in [("host", lambda: drive(f(1))), ("host again", lambda: drive(f(2))),
                            ("keyword", lambda: drive(f(x=3))),
                            ("compiled", lambda: run(call_rows(f, 4))),
                            ("compiled again", lambda: run(call_rows(f, 5)))]:
            with self.subTest(label):
                self.assertIs(call(), f)

    def test_other_names_store_nothing(self):
        for label, f in [("other name", self.own("g", ("x", "f"))),
                         ("no name", lib.Function(code([(O.FAST, 1), (O.RETURN, 1)],
                                                       spec(local=("x", "f"))),
                                                  namespace(), lib.FormalsSpec(("x",))))]:
            for _ in range(2):
                with self.subTest(label), self.assertRaises(NameError):
                    drive(f(1))

    def test_a_formal_of_the_same_name_keeps_its_argument(self):
        c = code([(O.FAST, 0), (O.RETURN, 1)], spec(local=("f",)))
        f = lib.FunctionSpec("f", lib.FormalsSpec(("f",)), c)(None, namespace())
        for label, arg, call in [("host", 7, lambda a: drive(f(a))),
                                 ("host again", 8, lambda a: drive(f(a))),
                                 ("compiled", 9, lambda a: run(call_rows(f, a))),
                                 ("compiled again", 10, lambda a: run(call_rows(f, a)))]:
            with self.subTest(label):
                self.assertEqual(call(arg), arg)

    def test_recursion_through_the_own_name_slot(self):
        down = countdown()
        self.assertEqual(drive(down(3)), 3)
        # Deeper than the frame cache holds, several times over.
        for n in (9, 20, 9, 1, 0):
            with self.subTest(n=n):
                self.assertEqual(run(call_rows(down, n)), n)
                self.assertEqual(drive(down(n)), n)


class CompiledCallTest(unittest.TestCase, LeakCheck):
    def test_simple_and_full_paths(self):
        f = adder(name="add")
        cases = [
            ("first call decides", call_rows(f, 1, 2), 3),
            ("simple", call_rows(f, 3, 4), 7),
            ("keywords", call_rows(f, 1, 5, names=("b",)), 6),
            ("all keywords", call_rows(f, 1, 5, names=("a", "b")), 6),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(rows), expected)
        for label, rows in [("too few", call_rows(f, 1)), ("too many", call_rows(f, 1, 2, 3)),
                            ("unknown keyword", call_rows(f, 1, 2, names=("c",)))]:
            with self.subTest(label), self.assertRaises(TypeError):
                run(rows)

    def test_repeated_calls_in_one_drive(self):
        f = adder()
        rows = [(O.CONST, f), (O.CONST2, (1, 2)), (O.CALL, 2)]
        for i in range(12):
            rows += [(O.CONST, f), (O.CONST, i), (O.CONST, i), (O.CALL, 2)]
        rows.append((O.RETURN, 13))
        self.assertEqual(run(rows), (3,) + tuple(2 * i for i in range(12)))

    def test_no_leak(self):
        down = countdown()
        self.assertNoLeak(lambda: run(call_rows(down, 12)), repeat=2000)
        f = adder()
        self.assertNoLeak(lambda: run(call_rows(f, 1, 2, names=("b",))), repeat=2000)


class ExpressionTest(unittest.TestCase):
    def test_runs_in_its_namespace_itself(self):
        rows = [(O.VAR, "n"), (O.CONST, 1), ADD, (O.DUP, 1), (O.VAR_STORE, "n"), (O.RETURN, 1)]
        ns = namespace(spec(local=("n",)), n=0)
        e = lib.Expression(code(rows), ns)
        self.assertIs(e.code.__class__, lib.Code)
        self.assertIs(e.ns, ns)
        self.assertEqual(type(e()).__name__, "Coroutine")  # never stepped: runs nothing
        self.assertEqual(drive(e()), 1)
        self.assertEqual(drive(e()), 2)
        self.assertEqual(ns["n"], 2)
        self.assertIs(type(code(RET_NONE).expression(ns)), lib.Expression)

    def test_call_errors(self):
        e = lib.Expression(code(RET_NONE), namespace())
        for label, call, message in [
                ("host argument", lambda: e(1), "Expression() takes no arguments"),
                ("host keyword", lambda: e(a=1), "Expression takes no named arguments"),
                ("compiled argument", lambda: run(call_rows(e, 1)),
                 "Expression takes no arguments"),
                ("compiled keyword", lambda: run(call_rows(e, 1, names=("a",))),
                 "Expression takes no named arguments")]:
            with self.subTest(label), self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), message)

    def test_compiled_call(self):
        e = lib.Expression(code([(O.RETURN_CONST, "inner")]), namespace())
        self.assertEqual(run(call_rows(e)), "inner")
        y = lib.Expression(code([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)]), namespace())
        self.assertIs(type(y()), lib.AsyncGenerator)
        self.assertIs(type(run(call_rows(y))), lib.AsyncGenerator)


class FunctionSpecTest(unittest.TestCase):
    def test_members(self):
        c = code(RET_NONE)
        fs = lib.FormalsSpec(("a",))
        s = lib.FunctionSpec("f", fs, c)
        self.assertEqual((s.name, s.formals_spec, s.code), ("f", fs, c))
        self.assertIsNone(lib.FunctionSpec(None, fs, c).name)
        self.assertIsNone(c.function_spec(fs).name)
        for attr in ("name", "formals_spec", "code"):
            with self.subTest(attr=attr), self.assertRaises(AttributeError):
                setattr(s, attr, None)
        # Each call makes a new function with its own defaults.
        one, two = s(None, namespace()), s(None, namespace())
        self.assertIsNot(one, two)


class BoundMethodTest(unittest.TestCase):
    class K:
        pass

    def bind(self, f, obj):
        return f.__get__(obj, type(obj))

    def test_equality_and_hash(self):
        f, g = adder(), adder()
        a, b = self.K(), self.K()
        cases = [(self.bind(f, a), self.bind(f, a), True),
                 (self.bind(f, a), self.bind(f, b), False),
                 (self.bind(f, a), self.bind(g, a), False)]
        for x, y, equal in cases:
            with self.subTest(x=x, y=y):
                self.assertIsNot(x, y)
                self.assertEqual(x == y, equal)
                self.assertEqual(x != y, not equal)
                if equal:
                    self.assertEqual(hash(x), hash(y))
        bm = self.bind(f, a)
        self.assertFalse(bm == f)
        self.assertTrue(bm != 3)
        with self.assertRaises(TypeError):
            bm < bm

    def test_equal_but_distinct_selves_differ(self):
        class Eq:
            def __eq__(self, other):
                return True

            __hash__ = object.__hash__

        f = adder()
        self.assertNotEqual(self.bind(f, Eq()), self.bind(f, Eq()))

    def test_repr_and_attributes(self):
        k = self.K()
        f = adder(name="add")
        bm = self.bind(f, k)
        self.assertEqual(repr(bm), "<bound method 'add' of %r>" % k)
        self.assertEqual(repr(self.bind(adder(), k)), "<bound method '<anon>' of %r>" % k)
        f.__doc__ = "doc"
        f.__module__ = "mod"
        self.assertEqual((bm.__name__, bm.__qualname__, bm.__doc__, bm.__module__),
                         ("add", "add", "doc", "mod"))
        f.__name__ = "renamed"
        self.assertEqual(bm.__name__, "renamed")  # looked up afresh
        for attr in ("__func__", "__self__", "__name__"):
            with self.subTest(attr=attr), self.assertRaises(AttributeError):
                setattr(bm, attr, None)

    def test_calls_prepend_self(self):
        f = adder()
        bm = self.bind(f, 40)
        self.assertEqual(drive(bm(2)), 42)
        self.assertEqual(drive(bm(b=3)), 43)
        self.assertEqual(run(call_rows(bm, 4)), 44)
        self.assertEqual(run(call_rows(bm, 4, names=("b",))), 44)
        with self.assertRaises(TypeError):
            bm(1, 2)


class BoundDemandTest(unittest.TestCase):
    def test_demand_binds_and_names(self):
        k = BoundMethodTest.K()
        bound = lib.demand(adder(name="add")).__get__(k, BoundMethodTest.K)
        self.assertIs(type(bound), lib.BoundMethod)
        self.assertEqual(repr(bound), "<bound method 'add' of %r>" % k)
        other = lib.demand(len).__get__(k, BoundMethodTest.K)
        self.assertEqual(repr(other), "<bound method None of %r>" % k)


if __name__ == "__main__":
    unittest.main()
