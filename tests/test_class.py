"""Class building (through BUILD_CLASS) and calls of instances of built classes.

The class body's namespace is copied without "__class__"; the language's
callables under special-method names are wrapped (`__init__` in a Procedure, a
generator `__iter__` in an IterFunction, the other special methods in a
demand, `__new__` and the implicit class methods in a staticmethod or
classmethod around a demand); bases go through `__mro_entries__`, the most
derived metaclass is chosen and its `__prepare__` makes the class namespace.
The class is then stored under "__class__" in the body's namespace.
"""

import asyncio
import unittest
import warnings

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck


def build(name, bases, body, *meta):
    """The class BUILD_CLASS makes of the head (name, bases[, meta]) and body."""
    head = (name, bases, *meta)
    return run([(O.CONST2, (head, body)), (O.BUILD_CLASS, None), (O.RETURN, 1)])


def returning(value):
    """A compiled callable (an Expression, taking no arguments)."""
    return expression([(O.CONST, value), (O.RETURN, 1)])


def call_rows(callee, *args):
    rows = [(O.CONST, callee)] + [(O.CONST, a) for a in args]
    return rows + [(O.CALL, len(args)), (O.RETURN, 1)]


def procedure_type():
    return type(build("P", (), {"__init__": returning(None)}).__dict__["__init__"])


def iterfunction_type():
    for sub in lib.demand.__subclasses__():
        if sub.__name__ == "IterFunction":
            return sub
    raise AssertionError("IterFunction is not a subclass of demand")


def host(*args):
    return args


class WrappingTest(unittest.TestCase):
    def test_what_each_special_name_becomes(self):
        expr = returning(1)
        d = lib.demand(host)
        cases = [
            # name, value, type of the class attribute, wrapped value
            ("__init__", expr, procedure_type(), expr),
            ("__iter__", expr, lib.demand, expr),
            ("__repr__", expr, lib.demand, expr),
            ("__len__", expr, lib.demand, expr),
            ("__subclasscheck__", expr, lib.demand, expr),
            ("__init__", d, procedure_type(), d),
        ]
        for name, value, kind, inner in cases:
            with self.subTest(name=name, value=value):
                attr = build("C", (), {name: value}).__dict__[name]
                self.assertIs(type(attr), kind)
                self.assertIs(attr.__wrapped__, inner)

    def test_values_left_as_they_are(self):
        d = lib.demand(host)
        it = iterfunction_type()(host)
        p = procedure_type()(host)
        cases = [
            ("host function under a special name", "__repr__", host),
            ("host function under __init__", "__init__", host),
            ("compiled callable under an ordinary name", "method", returning(1)),
            ("compiled callable under __call__", "__call__", returning(1)),
            ("a demand under a special name", "__repr__", d),
            ("an IterFunction under __iter__", "__iter__", it),
            ("a Procedure under __init__", "__init__", p),
            ("plain value", "__len__", 5),
        ]
        for label, name, value in cases:
            with self.subTest(label):
                self.assertIs(build("C", (), {name: value}).__dict__[name], value)

    def test_new_and_the_implicit_class_methods(self):
        expr = returning(1)
        d = lib.demand(expr)
        for name, descr in [("__new__", staticmethod), ("__init_subclass__", classmethod),
                            ("__class_getitem__", classmethod), ("__subclasshook__", classmethod)]:
            for label, value in [("bare", expr), ("in the descriptor", descr(expr)),
                                 ("demand", d)]:
                with self.subTest(name=name, value=label):
                    attr = build("C", (), {name: value}).__dict__[name]
                    self.assertIs(type(attr), descr)
                    self.assertIs(type(attr.__func__), lib.demand)
                    self.assertIs(attr.__func__.__wrapped__, expr)
            with self.subTest(name=name, value="descriptor around a demand"):
                already = descr(d)
                self.assertIs(build("C", (), {name: already}).__dict__[name], already)
            with self.subTest(name=name, value="host function"):
                plain = descr(host)
                self.assertIs(build("C", (), {name: plain}).__dict__[name], plain)

    def test_class_key_is_dropped_and_then_holds_the_class(self):
        for label, key in [("interned", "__class__"), ("equal str", "".join(["__cl", "ass__"]))]:
            with self.subTest(label):
                body = {key: "from the body", "x": 1}
                C = build("C", (), body)
                self.assertNotIn("__class__", C.__dict__)
                self.assertIs(body["__class__"], C)
                self.assertEqual(C.x, 1)

    def test_namespace_bodies(self):
        expr = returning(1)
        body = namespace(spec(("__class__", "x", "__init__")), x=1, __init__=expr)
        C = build("C", (), body)
        self.assertEqual(C.x, 1)
        self.assertIs(type(C.__dict__["__init__"]), procedure_type())
        # Only "__class__" changes in the body: the wrapping works on a copy.
        self.assertIs(body["__class__"], C)
        self.assertIs(body["__init__"], expr)

        without = namespace(spec(("x",)), x=1)
        with self.assertRaisesRegex(NameError, "__class__"):
            build("C", (), without)

        collector = lib.CollectorNamespace(None, None, ["x"])
        collector.store("x", 2)
        C = build("C", (), collector)
        self.assertEqual(C.x, 2)
        self.assertIs(collector["__class__"], C)

    def test_keys_are_copied_in_order_whatever_their_type(self):
        body = {"b": 1, "a": 2, 3: "int key"}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            C = build("C", (), body)
        keys = [k for k in C.__dict__ if k in ("a", "b", 3)]
        self.assertEqual(keys, ["b", "a", 3])

    def test_name_and_bases(self):
        class Base:
            pass
        with self.assertRaises(TypeError) as cm:
            build(b"C", (), {})
        self.assertEqual(str(cm.exception), "name must be a str")

        class Name(str):
            pass
        self.assertEqual(build(Name("N"), [Base], {}).__bases__, (Base,))
        with self.assertRaises(TypeError):
            build("C", 5, {})


class BasesTest(unittest.TestCase):
    def test_mro_entries_replace_the_base(self):
        class A:
            pass

        class B:
            pass

        class Entry:
            def __init__(self, result):
                self.result, self.seen = result, []

            def __mro_entries__(self, bases):
                self.seen.append(bases)
                return self.result
        entry = Entry((B,))
        body = {}
        C = build("C", (A, entry), body)
        self.assertEqual(C.__bases__, (A, B))
        self.assertEqual(C.__orig_bases__, (A, entry))
        self.assertEqual(entry.seen, [(A, entry)])

        plain = build("C", (A,), {})
        self.assertNotIn("__orig_bases__", plain.__dict__)

        with self.assertRaises(TypeError) as cm:
            build("C", (Entry([B]),), {})
        self.assertEqual(str(cm.exception), "__mro_entries__ must return a tuple")

    def test_errors_of_mro_entries_pass_through(self):
        class Raises:
            def __mro_entries__(self, bases):
                raise KeyError("entries")

        class Lookup:
            @property
            def __mro_entries__(self):
                raise ValueError("lookup")
        for base, exc in [(Raises(), KeyError), (Lookup(), ValueError)]:
            with self.subTest(exc=exc.__name__), self.assertRaises(exc):
                build("C", (base,), {})

    def test_a_base_without_mro_entries_is_left_to_the_metaclass(self):
        with self.assertRaises(TypeError):
            build("C", (5,), {})
        seen = []

        def meta(name, bases, ns):
            seen.append((name, bases, dict(ns)))
            return "made"
        body = {"x": 1}
        self.assertEqual(build("C", (5,), body, meta), "made")
        self.assertEqual(seen, [("C", (5,), {"x": 1})])
        self.assertEqual(body["__class__"], "made")


class MetaclassTest(unittest.TestCase):
    def test_the_most_derived_metaclass_wins(self):
        class Meta(type):
            pass

        class Sub(Meta):
            pass
        A = Meta("A", (), {})
        B = Sub("B", (), {})
        self.assertIs(type(build("C", (A,), {})), Meta)
        self.assertIs(type(build("C", (A, B), {})), Sub)
        self.assertIs(type(build("C", (A,), {}, Sub)), Sub)
        self.assertIs(type(build("C", (B,), {}, Meta)), Sub)

    def test_unrelated_metaclasses_conflict(self):
        class M1(type):
            pass

        class M2(type):
            pass
        with self.assertRaises(TypeError) as cm:
            build("C", (M1("A", (), {}), M2("B", (), {})), {})
        self.assertEqual(str(cm.exception),
                         "metaclass conflict: the metaclass of a derived class must be a "
                         "(non-strict) subclass of the metaclasses of all its bases")

    def test_prepare_makes_the_class_namespace(self):
        class Recording(dict):
            def __init__(self):
                super().__init__()
                self.order = []

            def __setitem__(self, key, value):
                self.order.append(key)
                super().__setitem__(key, value)

        class Meta(type):
            prepared = []

            @classmethod
            def __prepare__(mcs, name, bases):
                ns = Recording()
                mcs.prepared.append((name, bases, ns))
                return ns

            def __new__(mcs, name, bases, ns):
                mcs.received = ns
                return super().__new__(mcs, name, bases, dict(ns))
        C = build("C", (), {"b": 1, "a": 2, "__class__": 0}, Meta)
        name, bases, ns = Meta.prepared[0]
        self.assertEqual((name, bases), ("C", ()))
        self.assertIs(Meta.received, ns)
        self.assertEqual(ns.order, ["b", "a"])
        self.assertEqual((C.a, C.b), (2, 1))

    def test_errors_of_prepare_and_the_metaclass_pass_through(self):
        class BadPrepare(type):
            @classmethod
            def __prepare__(mcs, name, bases):
                raise KeyError("prepare")

        class BadNew(type):
            def __new__(mcs, *args):
                raise ValueError("new")
        body = {}
        for meta, exc in [(BadPrepare, KeyError), (BadNew, ValueError)]:
            with self.subTest(meta=meta.__name__), self.assertRaises(exc):
                build("C", (), body, meta)
        self.assertNotIn("__class__", body)


class InstanceTest(unittest.TestCase):
    def test_host_protocols_run_wrapped_demands(self):
        calls = []

        def init(self, *args):
            calls.append(("init", args))
            return "ignored"

        def length(self):
            return 3

        def rep(self):
            return "<rep>"
        body = {"__init__": lib.demand(init), "__len__": lib.demand(length),
                "__repr__": lib.demand(rep)}
        C = build("C", (), body)
        inst = C(1, 2)
        self.assertEqual(calls, [("init", (1, 2))])
        self.assertEqual(len(inst), 3)
        self.assertEqual(repr(inst), "<rep>")

    def test_a_compiled_call_slot_marks_the_class(self):
        # An Expression is not a descriptor: it is called without the
        # instance. From the host it gives its coroutine; compiled code calls
        # it inside the running drive.
        C = build("C", (), {"__call__": returning("called")})
        inst = C()
        self.assertEqual(drive(inst()), "called")
        self.assertEqual(run(call_rows(inst)), "called")
        with self.assertRaisesRegex(TypeError, "Expression takes no arguments"):
            run(call_rows(inst, 1))

    def test_a_host_call_slot_is_left_to_the_host(self):
        C = build("C", (), {"__call__": host})
        inst = C()
        self.assertEqual(inst(1), (inst, 1))
        self.assertEqual(run(call_rows(inst, 1)), (inst, 1))

    def test_a_demand_call_slot_binds_the_instance(self):
        C = build("C", (), {"__call__": lib.demand(host)})
        inst = C()
        self.assertEqual(inst(1), (inst, 1))
        self.assertEqual(run(call_rows(inst, 2)), (inst, 2))


class CompiledMethodsTest(unittest.TestCase):
    """Classes whose methods are compiled functions, used from the host."""

    def make(self, **extra):
        init = function([(O.FAST, 1), (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, "dropped")],
                        ("self", "v"), "__init__")
        rep = function([(O.FAST_ATTR, (0, "v")), (O.RETURN, 1)], ("self",), "__repr__")
        length = function([(O.CONST, 3), (O.RETURN, 1)], ("self",), "__len__")
        return build("C", (), {"__init__": init, "__repr__": rep, "__len__": length, **extra})

    def test_init_repr_and_len(self):
        C = self.make()
        inst = C("shown")
        self.assertEqual(inst.v, "shown")
        self.assertEqual(repr(inst), "shown")
        self.assertEqual(len(inst), 3)
        with self.assertRaises(TypeError):
            C()
        # __repr__ must give a str: the host's check still applies.
        with self.assertRaises(TypeError):
            repr(C(5))

    def test_a_compiled_method_that_awaits_fails_at_once(self):
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        fut = loop.create_future()
        waits = function([(O.CONST, fut), (O.AWAIT, 1), (O.RETURN, 1)], ("self",), "__len__")
        with self.assertRaises(lib.QelvaniSyncViolation):
            len(build("C", (), {"__len__": waits})())

    def test_generator_iter_becomes_an_iterfunction(self):
        gen = function([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)], ("self",), "__iter__")
        plain = function([(O.CONST, iter([1, 2])), (O.RETURN, 1)], ("self",), "__iter__")
        self.assertIs(type(self.make(__iter__=gen).__dict__["__iter__"]), iterfunction_type())
        C = self.make(__iter__=plain)
        self.assertIs(type(C.__dict__["__iter__"]), lib.demand)
        self.assertEqual(list(C("x")), [1, 2])

    def test_call_binds_the_instance(self):
        call = function([(O.FAST, 0), (O.FAST, 1), (O.BUILD_LIST, 2), (O.RETURN, 1)],
                        ("self", "x"), "__call__")
        inst = self.make(__call__=call)("v")
        # From the host the bound function gives its coroutine; compiled
        # code calls it in the running drive.
        self.assertEqual(drive(inst(1)), [inst, 1])
        self.assertEqual(run(call_rows(inst, 2)), [inst, 2])

    def test_new_and_init_subclass(self):
        new = function([(O.CONST, ("made", )), (O.RETURN, 1)], ("cls", "v"), "__new__")
        C = self.make(__new__=new)
        self.assertEqual(C("v"), ("made",))
        seen = []
        record = function([(O.CONST, seen.append), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)],
                          ("cls",), "__init_subclass__")
        Base = build("Base", (), {"__init_subclass__": record})
        Sub = build("Sub", (Base,), {})
        self.assertEqual(seen, [Sub])


class LeakTest(LeakCheck, unittest.TestCase):
    def test_building_leaks_nothing(self):
        expr = returning(1)

        def once():
            body = {"__init__": expr, "__repr__": expr, "__new__": expr, "x": 1}
            build("C", (), body)
            body.clear()
        for _ in range(200):
            once()
        self.assertNoLeak(once, repeat=1000, slack=200)


if __name__ == "__main__":
    unittest.main()
