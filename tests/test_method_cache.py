"""Attribute calls through their METHOD slots, against the host's own
`getattr(obj, name)(*args, **kwargs)`.

Each call site (every attribute-call form, its tail form for the fast-slot
source, with and without cache slots) is one Code run again and again with
a changing receiver, so that the same slot fills, hits, is refilled after an
instance shadows the name, misses on another class, turns megamorphic and
keeps answering. Between runs the classes and instances are changed in
every way that must not leave a stale entry: a method replaced or deleted,
an attribute stored on or deleted from the instance, `__dict__` replaced,
`__class__` assigned, a data descriptor or an attribute hook added to the
class, a base class changed, the type of a class attribute given a `__get__`.
Every outcome (value, or exception type and message) must be the host's.
"""

import gc
import math
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, function, namespace, spec
from tests.support import LeakCheck

ARGS = (1, 2)
KW = {"k": 3}
SPEC = spec(local=("o",))


def tagged(tag):
    """A method recording what it was called for."""
    def method(self, *args, **kwargs):
        return (tag, self, args, kwargs)
    return method


def plain(tag):
    """A function called without a receiver."""
    def fn(*args, **kwargs):
        return (tag, args, kwargs)
    return fn


def call_rows(form, name, args, kwargs):
    """The rows of one attribute call of `name` on the local "o", returning
    its result. The _NAMES forms pass kwargs by keyword; the others take
    positional arguments only."""
    consts = [(O.CONST, a) for a in args]
    n = len(args)
    kwnames = tuple(kwargs)
    kwvals = [(O.CONST, v) for v in kwargs.values()]
    table = {
        "CALL_ATTR": [(O.FAST, 0), *consts, (O.CALL_ATTR, (name, n))],
        "CALL_ATTR_NAMES": [(O.FAST, 0), *consts, *kwvals,
                            (O.CALL_ATTR_NAMES, (name, kwnames, n))],
        "CALL_ATTR_STAR": [(O.FAST, 0), (O.CONST, list(args)), (O.CALL_ATTR_STAR, (name, 1))],
        "CALL_VAR_ATTR": [*consts, (O.CALL_VAR_ATTR, ("o", name, n))],
        "CALL_VAR_ATTR_NAMES": [*consts, *kwvals,
                                (O.CALL_VAR_ATTR_NAMES, ("o", name, kwnames, n))],
        "CALL_VAR_ATTR_STAR": [(O.CONST, list(args)), (O.CALL_VAR_ATTR_STAR, ("o", name, 1))],
        "CALL_FAST_ATTR": [*consts, (O.CALL_FAST_ATTR, (0, name, n))],
        "CALL_FAST_ATTR_NAMES": [*consts, *kwvals,
                                 (O.CALL_FAST_ATTR_NAMES, (0, name, kwnames, n))],
        "CALL_FAST_ATTR_STAR": [(O.CONST, list(args)), (O.CALL_FAST_ATTR_STAR, (0, name, 1))],
        "TAIL_CALL_FAST_ATTR": [*consts, (O.TAIL_CALL_FAST_ATTR, (0, name, n))],
        "TAIL_CALL_ATTR": [(O.FAST, 0), *consts, (O.TAIL_CALL_ATTR, (name, n))],
    }
    return table[form] + [(O.RETURN, 1)]


FORMS = ["CALL_ATTR", "CALL_ATTR_NAMES", "CALL_ATTR_STAR", "CALL_VAR_ATTR",
         "CALL_VAR_ATTR_NAMES", "CALL_VAR_ATTR_STAR", "CALL_FAST_ATTR", "CALL_FAST_ATTR_NAMES",
         "CALL_FAST_ATTR_STAR", "TAIL_CALL_FAST_ATTR", "TAIL_CALL_ATTR"]


def outcome(fn):
    """("value", v) or ("raise", type, message) of calling fn."""
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc), str(exc))


class Site:
    """One call site, kept across runs: run(obj) calls `name` on obj through
    it; host(obj) is what the host's own call gives."""

    def __init__(self, form, name, args=ARGS, kwargs=None, cache=True):
        if kwargs is None:
            kwargs = KW if form.endswith("_NAMES") else {}
        self.name, self.args, self.kwargs = name, tuple(args), dict(kwargs)
        self.code = code(call_rows(form, name, self.args, self.kwargs), SPEC, cache=cache)

    def run(self, obj):
        return outcome(lambda: drive(lib.Expression(self.code, namespace(SPEC, o=obj))()))

    def host(self, obj):
        return outcome(lambda: getattr(obj, self.name)(*self.args, **self.kwargs))


def sites(name, **kw):
    """Every form, with and without cache slots."""
    for form in FORMS:
        for cache in (True, False):
            yield (form, cache), Site(form, name, cache=cache, **kw)


# --- receivers of one name, "m", in every way a class or instance may hold it

class Plain:
    m = tagged("Plain.m")


class Override(Plain):
    m = tagged("Override.m")


class Inherit(Plain):
    pass


class Slotted:
    __slots__ = ("a",)
    m = tagged("Slotted.m")


class ClassMethod:
    m = classmethod(tagged("ClassMethod.m"))


class StaticMethod:
    m = staticmethod(plain("StaticMethod.m"))


class Prop:
    m = property(lambda self: plain("Prop.m"))


class Hook:
    def __getattr__(self, name):
        if name == "m":
            return plain("Hook.m")
        raise AttributeError(name)


class Intercept:
    def __getattribute__(self, name):
        return plain("Intercept." + name)


class BuiltinAttr:
    m = max  # a builtin function is not bound


class Caller:
    def __call__(self, *args, **kwargs):
        return ("Caller", args, kwargs)


class CallerAttr:
    m = Caller()


class Empty:
    pass


class ListSub(list):
    m = tagged("ListSub.m")


def shadowed(cls):
    o = cls()
    o.m = plain("instance of " + cls.__name__)
    return o


def replaced_dict(cls):
    o = cls()
    o.__dict__ = {"m": plain("replaced dict")}
    return o


def general_dict(cls, with_m):
    o = cls()
    o.__dict__[1] = "not a str key"
    if with_m:
        o.m = plain("general dict")
    return o


def receivers():
    """The receivers of the mixed table, each a fresh object."""
    return [Plain(), Plain(), Override(), Inherit(), Slotted(), ClassMethod(), StaticMethod(),
            Prop(), Hook(), Intercept(), BuiltinAttr(), CallerAttr(), Empty(), ListSub([1]),
            shadowed(Plain), Plain(), shadowed(Override), replaced_dict(Plain),
            general_dict(Plain, False), general_dict(Plain, True), Plain, Override, ClassMethod,
            Slotted()]


class MethodCallTableTest(unittest.TestCase):
    """Every form over a table of receivers: each receiver twice in a row
    (the second call is a hit where the first filled), the table twice."""

    def test_receivers(self):
        for key, site in sites("m"):
            with self.subTest(site=key):
                objs = receivers()
                for obj in objs + objs:
                    for _ in range(2):
                        self.assertEqual(site.run(obj), site.host(obj), obj)

    def test_builtin_receivers(self):
        cases = [([3, 4, 5], "index", (4,)), ("abc", "upper", ()), ({"a": 1}, "get", ("a",)),
                 (255, "bit_length", ()), (math, "sqrt", (4.0,)), (b"a-b", "split", (b"-",)),
                 ((1, 2, 1), "count", (1,)), (2.5, "is_integer", ()), (str, "upper", ("x",)),
                 ([1], "append", ()), ({}, "nope", ())]
        for form in FORMS:
            if form.endswith("_NAMES"):
                continue
            for cache in (True, False):
                for obj, name, args in cases:
                    with self.subTest(form=form, cache=cache, name=name):
                        site = Site(form, name, args, cache=cache)
                        for _ in range(3):
                            self.assertEqual(site.run(obj), site.host(obj))

    def test_list_append(self):
        # list.append on an exact list takes its own path, in value and in
        # statement position (the POP after the call), through growths of
        # the list; subclasses with and without their own append, a receiver
        # made on the stack, and the lists must end as the host's appends
        # leave them.
        class Sub(list):
            pass

        class Own(list):
            def append(self, x):
                list.append(self, ("own", x))

        for form in FORMS:
            if form.endswith("_NAMES"):
                continue
            for cache in (True, False):
                with self.subTest(form=form, cache=cache):
                    site = Site(form, "append", ("x",), cache=cache)
                    for make in (list, Sub, Own, list):
                        ours, host = make(), make()
                        for _ in range(40):
                            self.assertEqual(site.run(ours), site.host(host))
                        self.assertEqual((type(ours), ours), (type(host), host))
        statements = [(O.CALL_FAST_ATTR, (0, "append", 1)), (O.POP, 1)]
        for cache in (True, False):
            rows = [r for i in range(40) for r in ((O.CONST, i), *statements)]
            rows += [(O.BUILD_LIST, 0), (O.CONST, "s"), (O.CALL_ATTR, ("append", 1)), (O.RETURN, 1)]
            c = code(rows, SPEC, cache=cache)
            for make in (list, Sub, Own):
                with self.subTest("statements", cache=cache, receiver=make.__name__):
                    xs = make()
                    self.assertIsNone(drive(lib.Expression(c, namespace(SPEC, o=xs))()))
                    host = make()
                    for i in range(40):
                        host.append(i)
                    self.assertEqual(xs, host)

    def test_compiled_method(self):
        # (defun get (self x) (+ x (. self v))), called by every form on
        # instances of two classes holding it.
        get = function([(O.FAST, 1), (O.FAST_ATTR, (0, "v", 0, 0)),
                        (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2), (O.RETURN, 1)],
                       ("self", "x"))
        A = type("A", (), {"get": get})
        B = type("B", (A,), {})
        objs = []
        for cls, v in ((A, 10), (A, 20), (B, 30)):
            o = cls()
            o.v = v
            objs.append(o)
        for form in FORMS:
            if form.endswith("_NAMES"):
                continue
            for cache in (True, False):
                with self.subTest(form=form, cache=cache):
                    site = Site(form, "get", (5,), cache=cache)
                    for o in objs + objs:
                        self.assertEqual(site.run(o), ("value", o.v + 5))

    def test_missing_attribute(self):
        for key, site in sites("nope"):
            with self.subTest(site=key):
                obj = Plain()
                for _ in range(2):
                    with self.assertRaises(AttributeError) as cm:
                        drive(lib.Expression(site.code, namespace(SPEC, o=obj))())
                    self.assertEqual(str(cm.exception), "'Plain' object has no attribute 'nope'")
                    self.assertEqual(cm.exception.name, "nope")
                    self.assertIs(cm.exception.obj, obj)

    def test_errors_of_the_lookup(self):
        class Boom(Exception):
            pass

        class RaisingProp:
            @property
            def m(self):
                raise Boom("getter")

        class RaisingHook:
            def __getattr__(self, name):
                raise Boom("hook " + name)

        class Key:
            def __hash__(self):
                return hash("m")

            def __eq__(self, other):
                raise Boom("key eq")

        def raising_dict():
            o = Plain()
            o.__dict__[Key()] = 1
            return o

        for key, site in sites("m"):
            with self.subTest(site=key):
                for obj in (RaisingProp(), RaisingHook(), raising_dict(), Plain()):
                    for _ in range(2):
                        self.assertEqual(site.run(obj), site.host(obj))


class Sequence:
    """A scenario over fresh classes: each step either changes something or
    calls through every site and compares with the host."""

    def __init__(self, test, name="m"):
        self.test = test
        self.sites = list(sites(name))

    def check(self, *objs):
        for obj in objs:
            for key, site in self.sites:
                for _ in range(2):
                    self.test.assertEqual(site.run(obj), site.host(obj), (key, obj))


def fresh_classes():
    class Base:
        m = tagged("Base.m")

    class C(Base):
        m = tagged("C.m")

    class D(Base):
        pass

    return Base, C, D


class MutationTest(unittest.TestCase):
    """A class or instance changed after the sites filled their slots is
    never served the old entry."""

    def test_method_replaced_and_deleted(self):
        Base, C, D = fresh_classes()
        s = Sequence(self)
        c, d = C(), D()
        s.check(c, d)
        C.m = tagged("C.m new")
        s.check(c, d)
        del C.m
        s.check(c, d)
        Base.m = tagged("Base.m new")
        s.check(c, d)
        del Base.m
        s.check(c, d)
        C.m = plain("plain function")
        s.check(c)

    def test_instance_shadows_then_unshadows(self):
        _, C, _ = fresh_classes()
        s = Sequence(self)
        a, b = C(), C()
        s.check(a, b)
        a.m = plain("a's own")
        s.check(a, b, a)
        del a.m
        s.check(a, b)
        b.x = 1
        b.m = plain("b's own")
        s.check(b, a, b)

    def test_dict_replaced_and_class_assigned(self):
        Base, C, D = fresh_classes()
        s = Sequence(self)
        o = C()
        s.check(o)
        o.__dict__ = {"m": plain("replaced")}
        s.check(o)
        o.__dict__ = {}
        s.check(o)
        o.__class__ = D
        s.check(o)
        o.__class__ = C
        s.check(o)

    def test_data_descriptor_and_hooks_added(self):
        Base, C, D = fresh_classes()
        s = Sequence(self)
        o = C()
        o.m = plain("own")
        s.check(o, C())
        C.m = property(lambda self: plain("property"))
        s.check(o, C())
        del C.m
        s.check(o, C())
        C.__getattribute__ = lambda self, name: plain("intercepted " + name)
        s.check(o, C())
        del C.__getattribute__
        s.check(o, C(), D())
        D.__getattr__ = lambda self, name: plain("hook " + name)
        s.check(D())
        del Base.m
        s.check(D(), C())

    def test_class_attribute_type_gains_get(self):
        # The class attribute's own type changes, not the class holding it:
        # the holder's version stays, the answer must not.
        class Callable:
            def __call__(self, *args, **kwargs):
                return ("called", args, kwargs)

        class Holder:
            m = Callable()

        s = Sequence(self)
        o = Holder()
        s.check(o)
        Callable.__get__ = lambda self, obj, tp: plain("bound by __get__")
        s.check(o)
        Callable.__set__ = lambda self, obj, value: None
        own = Holder()
        own.__dict__["m"] = plain("own, under a data descriptor")
        s.check(own, o)

    def test_instance_attribute_under_class_attribute_gaining_set(self):
        # An instance attribute wins over a class attribute that is not a data
        # descriptor, until that attribute's type becomes one.
        class Marker:
            pass

        class Holder:
            m = Marker()

        s = Sequence(self)
        o = Holder()
        o.m = plain("own")
        s.check(o)
        Marker.__get__ = lambda self, obj, tp: plain("descriptor")
        Marker.__set__ = lambda self, obj, value: None
        s.check(o)

    def test_shared_keys_grow_past_an_instance(self):
        # An instance made while its class's shared keys were small, given the
        # method's name after another instance has grown the keys.
        class C:
            m = tagged("C.m")

        s = Sequence(self)
        early = C()
        s.check(early)
        big = C()
        for i in range(40):
            setattr(big, "a%d" % i, i)
        big.m = plain("big's own")
        s.check(big, early)
        early.m = plain("early's own")
        s.check(early, big, C())

    def test_lookup_that_changes_the_class(self):
        # A key of the instance dictionary whose __eq__ replaces the method:
        # each lookup sees the class as the host's own lookup would, and no
        # entry made during a change is served afterwards.
        class C:
            m = tagged("first")

        second = tagged("second")

        class Key:
            def __hash__(self):
                return hash("m")

            def __eq__(self, other):
                C.m = second
                return False

        for key, site in sites("m"):
            with self.subTest(site=key):
                C.m = tagged("first")
                o = C()
                o.__dict__[Key()] = 1
                got = [site.run(o) for _ in range(3)]
                C.m = tagged("first")
                want = [site.host(o) for _ in range(3)]
                self.assertEqual(got, want)


class MegamorphicTest(unittest.TestCase):
    """Nine classes through one site, then the site keeps answering every
    receiver correctly, also after a class changes."""

    def test_nine_classes(self):
        classes = [type("K%d" % i, (), {"m": tagged("K%d" % i)}) for i in range(9)]
        s = Sequence(self)
        objs = [cls() for cls in classes]
        for _ in range(3):
            s.check(*objs)
        classes[4].m = tagged("K4 new")
        shadow = classes[0]()
        shadow.m = plain("own")
        s.check(*objs, shadow, Plain(), Prop())

    def test_two_classes_alternating(self):
        A = type("A", (), {"m": tagged("A")})
        B = type("B", (), {"m": tagged("B")})
        s = Sequence(self)
        for _ in range(10):
            s.check(A(), B())
        A.m = tagged("A new")
        s.check(A(), B())


class ReferenceTest(LeakCheck, unittest.TestCase):
    def test_hits_and_misses_allocate_nothing(self):
        get = function([(O.FAST, 1), (O.RETURN, 1)], ("self", "x"))
        A = type("A", (), {"get": get, "m": tagged("A")})
        B = type("B", (), {"get": get, "m": tagged("B")})
        a, b = A(), B()
        own = A()
        own.m = plain("own")
        for form in ("CALL_ATTR", "CALL_VAR_ATTR", "CALL_FAST_ATTR", "CALL_FAST_ATTR_STAR"):
            with self.subTest(form=form):
                hit = Site(form, "get", (7,))
                self.assertNoLeak(lambda: hit.run(a), repeat=3000)
                mixed = Site(form, "m")
                self.assertNoLeak(lambda: [mixed.run(x) for x in (a, own, b)], repeat=1000)
                missing = Site(form, "nope")
                self.assertNoLeak(lambda: missing.run(a), repeat=1000)
        # Appends to a list that is dropped after each run, in place and
        # through growths.
        rows = [r for i in range(20) for r in ((O.CONST, i), (O.CALL_FAST_ATTR, (0, "append", 1)),
                                                (O.POP, 1))] + [(O.RETURN_CONST, None)]
        c = code(rows, SPEC)
        with self.subTest("list append"):
            self.assertNoLeak(lambda: drive(lib.Expression(c, namespace(SPEC, o=[]))()),
                              repeat=100000)

    def test_slot_releases_what_it_holds(self):
        # The class and the method a slot holds die with the Code.
        def make():
            method = tagged("dies")
            cls = type("Dies", (), {"m": method})
            return cls(), weakref.ref(cls), weakref.ref(method)

        for form in FORMS:
            with self.subTest(form=form):
                obj, cls_ref, method_ref = make()
                site = Site(form, "m")
                self.assertEqual(site.run(obj), site.host(obj))
                del obj
                gc.collect()
                self.assertIsNotNone(cls_ref())
                del site
                gc.collect()
                self.assertIsNone(cls_ref())
                self.assertIsNone(method_ref())

    def test_refcounts_of_receiver_and_method(self):
        method = tagged("counted")
        cls = type("Counted", (), {"m": method})
        obj = cls()
        site = Site("CALL_FAST_ATTR", "m")
        site.run(obj)
        before = (sys.getrefcount(obj), sys.getrefcount(method))
        for _ in range(100):
            site.run(obj)
        self.assertEqual((sys.getrefcount(obj), sys.getrefcount(method)), before)


if __name__ == "__main__":
    unittest.main()
