"""Attribute loads of names the instance holds no place for: class
attributes, methods and attributes in an instance dictionary.

A load site (FAST_ATTR, ATTR, VAR_ATTR) keeps such a name as a METHOD entry
in its slot. Every run must answer what the host's own attribute lookup
answers, after the class or the instance changed between runs, with and
without cache slots, and the entry's references must go when the code goes.
"""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec


def loader(kind, name, cache=True):
    """f(o) -> o.<name>, through the load opcode of the given kind."""
    if kind == "fast":
        rows = [(O.FAST_ATTR, (0, name, 0, 0)), (O.RETURN, 1)]
    elif kind == "stack":
        rows = [(O.FAST, 0), (O.ATTR, name), (O.RETURN, 1)]
    else:
        rows = [(O.VAR_ATTR, ("o", name, 0, 0)), (O.RETURN, 1)]
    c = code(rows, spec(local=("o",)), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o",)), c)(None, namespace())


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # the host's error, type and message
        return ("raise", type(exc), str(exc))


KINDS = ("fast", "stack", "var")


class Base:
    k = 1

    def m(self):
        return ("m", self)


class Plain(Base):
    def __init__(self):
        self.n = 0


class DictBacked(Base):
    def __init__(self):
        self.__dict__ = {"n": 0, "d": "own"}


class TestClassAttributeLoads(unittest.TestCase):
    def check(self, f, o, name):
        self.assertEqual(outcome(lambda: drive(f(o))), outcome(lambda: getattr(o, name)))

    def test_class_attribute_follows_class_and_instance(self):
        for kind in KINDS:
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    cls = type("C", (Plain,), {"k": 10})
                    f = loader(kind, "k", cache)
                    o, p = cls(), cls()
                    steps = [
                        lambda: None,
                        lambda: setattr(o, "k", "shadow"),   # the instance shadows it
                        lambda: delattr(o, "k"),
                        lambda: setattr(cls, "k", 20),       # the class changes
                        lambda: setattr(cls, "k", property(lambda s: "prop")),
                        lambda: delattr(cls, "k"),           # Base.k shows through
                        lambda: delattr(Plain.__mro__[1], "k"),  # nowhere: AttributeError
                        lambda: setattr(Base, "k", 1),
                        lambda: setattr(o, "__class__", type("D", (Plain,), {"k": "D"})),
                    ]
                    for step in steps:
                        step()
                        for _ in range(3):
                            self.check(f, o, "k")
                            self.check(f, p, "k")
                    Base.k = 1

    def test_methods_load_bound(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                f = loader(kind, "m")
                o = Plain()
                for _ in range(5):
                    got = drive(f(o))
                    self.assertEqual(got, o.m)
                    self.assertEqual(got(), ("m", o))
                o.m = "own"
                self.assertEqual(drive(f(o)), "own")
                del o.m
                self.assertEqual(drive(f(o)), o.m)
                g = loader(kind, "append")
                xs = []
                for _ in range(3):
                    bound = drive(g(xs))
                    self.assertIs(bound.__self__, xs)
                    bound(1)
                self.assertEqual(xs, [1, 1, 1])

    def test_descriptors_and_hooks_decide(self):
        class Lazy:
            def __get__(self, obj, tp):
                return ("lazy", obj is not None)

        class Mutable:  # a class attribute of a mutable type may gain __get__
            pass

        value = Mutable()
        cls = type("C", (), {"lazy": Lazy(), "sm": staticmethod(lambda: "sm"),
                             "cm": classmethod(lambda c: c.__name__), "mut": value})
        hooked = type("H", (), {"k": 1, "__getattr__": lambda s, n: "hook:" + n})
        o, h = cls(), hooked()
        for kind in KINDS:
            for name in ("lazy", "cm", "mut", "nope"):
                with self.subTest(kind=kind, name=name):
                    f = loader(kind, name)
                    for _ in range(3):
                        self.check(f, o, name)
            f = loader(kind, "sm")
            self.assertEqual(drive(f(o))(), "sm")
            for name in ("k", "zz"):
                f = loader(kind, name)
                for _ in range(3):
                    self.check(f, h, name)
        f = loader("fast", "mut")
        self.assertIs(drive(f(o)), value)
        Mutable.__get__ = lambda self, obj, tp: "now a descriptor"
        self.assertEqual(drive(f(o)), "now a descriptor")

    def test_instance_dictionary_attributes(self):
        for kind in KINDS:
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    f, g = loader(kind, "d", cache), loader(kind, "k", cache)
                    o = DictBacked()
                    steps = [
                        lambda: None,
                        lambda: o.__dict__.__setitem__("d", "changed"),
                        lambda: o.__dict__.__setitem__("k", "own k"),
                        lambda: o.__dict__.pop("d"),     # d: AttributeError
                        lambda: setattr(o, "__dict__", {"d": "replaced"}),
                        lambda: setattr(DictBacked, "d", property(lambda s: "prop")),
                        lambda: delattr(DictBacked, "d"),
                    ]
                    for step in steps:
                        step()
                        for _ in range(3):
                            self.check(f, o, "d")
                            self.check(g, o, "k")

    def test_many_classes_at_one_site(self):
        classes = [type("M%d" % i, (Plain,), {"k": i}) for i in range(9)]
        objs = [c() for c in classes] + [DictBacked(), Plain()]
        objs[-1].k = "own"
        for kind in KINDS:
            with self.subTest(kind=kind):
                f = loader(kind, "k")
                for _ in range(30):
                    for o in objs:
                        self.assertEqual(drive(f(o)), o.k)

    def test_references_held_and_released(self):
        marker = "class attr %d" % id(self)  # a str: its type cannot change
        cls = type("R", (Plain,), {"k": marker})
        o = cls()
        f = loader("fast", "k")
        base_attr, base_cls = sys.getrefcount(marker), sys.getrefcount(cls)
        for _ in range(50):
            self.assertIs(drive(f(o)), marker)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(o))
        self.assertLessEqual(sys.getallocatedblocks() - before, 5)
        self.assertLessEqual(sys.getrefcount(marker), base_attr + 1)
        del f
        gc.collect()
        self.assertLessEqual(sys.getrefcount(marker), base_attr)
        self.assertLessEqual(sys.getrefcount(cls), base_cls)


if __name__ == "__main__":
    unittest.main()


def inplace_site(kind, name, cache=True):
    """f(o, r): o.<name> += r through FAST_ATTR_INPLACE or ATTR_INPLACE, then
    returns o.<name>."""
    ADD1 = (lib.Operand.ADD << 8) | 1
    if kind == "fast":
        rows = [(O.FAST, 1), (O.FAST_ATTR_INPLACE, (ADD1, 0, name, 0))]
    else:
        rows = [(O.FAST, 0), (O.FAST, 1), (O.ATTR_INPLACE, (ADD1, name, 0, 0))]
    rows += [(O.FAST_ATTR, (0, name, 0, 0)), (O.RETURN, 1)]
    c = code(rows, spec(local=("o", "r")), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o", "r")), c)(None, namespace())


class TestInPlaceThroughDictionaries(unittest.TestCase):
    def host(self, o, name, r):
        def go():
            setattr(o, name, getattr(o, name) + r)
            return getattr(o, name)
        return outcome(go)

    def test_dictionary_attributes_follow_the_host(self):
        # the same steps on two objects of one class: one updated by the
        # host, the other by the site; outcomes and dictionaries must agree
        class Sub(dict):
            pass

        def prop():
            return property(lambda s: s.__dict__.get("_p", 7),
                            lambda s, v: s.__dict__.__setitem__("_p", v * 10))

        for kind in ("fast", "stack"):
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    cls = type("DB", (DictBacked,), {"c": 100})
                    other = type("E", (DictBacked,), {})
                    sites = {"n": inplace_site(kind, "n", cache), "c": inplace_site(kind, "c", cache)}
                    pair = (cls(), cls())
                    steps = [
                        lambda o: None,
                        lambda o: o.__dict__.pop("n"),               # n: AttributeError
                        lambda o: o.__dict__.__setitem__("n", 1.5),
                        lambda o: setattr(o, "__dict__", {"n": "s", "c": "t"}),
                        lambda o: setattr(o, "__dict__", Sub(n=5)),
                        lambda o: setattr(cls, "n", prop()),
                        lambda o: delattr(cls, "n") if "n" in cls.__dict__ else None,
                        lambda o: setattr(o, "__class__", other),
                    ]
                    for step in steps:
                        for o in pair:
                            step(o)
                        for _ in range(3):
                            for name, site in sites.items():
                                host_o, site_o = pair
                                cur = getattr(host_o, name, 0)
                                r = "x" if isinstance(cur, str) else 2
                                self.assertEqual(outcome(lambda: drive(site(site_o, r))),
                                                 self.host(host_o, name, r))
                                self.assertEqual(site_o.__dict__, host_o.__dict__)

    def test_fold_that_replaces_the_dictionary(self):
        class Swap:
            def __init__(self, o):
                self.o = o

            def __radd__(self, other):
                self.o.__dict__ = {"n": "replaced"}
                return other + 1

        for kind in ("fast", "stack"):
            with self.subTest(kind=kind):
                f = inplace_site(kind, "n")
                o = DictBacked()
                for _ in range(3):
                    drive(f(o, 1))
                self.assertEqual(drive(f(o, Swap(o))), 4)
                self.assertEqual(o.__dict__, {"n": 4})

    def test_float_rewritten_only_when_the_place_is_its_sole_holder(self):
        class P:
            def __init__(self):
                self.x = 0.5

        class S:
            __slots__ = ("x",)

            def __init__(self):
                self.x = 0.5

        for kind in ("fast", "stack"):
            for cls in (P, S):
                with self.subTest(kind=kind, cls=cls.__name__):
                    f = inplace_site(kind, "x")
                    o = cls()
                    for _ in range(10):
                        drive(f(o, 0.25))
                    self.assertEqual(o.x, 3.0)
                    held = o.x
                    self.assertEqual(drive(f(o, 1.0)), 4.0)
                    self.assertEqual(held, 3.0)
                    self.assertIsNot(o.x, held)
                    if cls is P:
                        d = o.__dict__  # a dictionary made for the object sees the change
                        drive(f(o, 1.0))
                        self.assertEqual(d["x"], 5.0)
                    self.assertEqual(drive(f(o, 2)), o.x)
                    gc.collect()
                    before = sys.getallocatedblocks()
                    for _ in range(1000):
                        drive(f(o, 0.5))
                    self.assertLessEqual(sys.getallocatedblocks() - before, 5)


def method_call(name, nargs, cache=True, statement=False):
    """f(o, a, b, c) -> o.<name>(a, b, c)[:nargs] through CALL_FAST_ATTR
    (the result dropped and None returned in statement position)."""
    rows = [(O.FAST, 1 + i) for i in range(nargs)] + [(O.CALL_FAST_ATTR, (0, name, nargs, 0))]
    rows += [(O.POP, 1), (O.RETURN_CONST, None)] if statement else [(O.RETURN, 1)]
    c = code(rows, spec(local=("o", "a", "b", "c")), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o", "a", "b", "c")), c)(None, namespace())


class TestBuiltinMethodCalls(unittest.TestCase):
    def test_results_and_errors_as_without_cache(self):
        class L(list):
            pass

        cases = [("append", 1, lambda: [], (5,)), ("get", 2, lambda: {"k": 1}, ("k", 0)),
                 ("get", 2, lambda: {"k": 1}, ("z", "dflt")), ("join", 1, lambda: ",", (["a", "b"],)),
                 ("append", 0, lambda: [], ()), ("append", 2, lambda: [], (1, 2)),
                 ("pop", 1, lambda: [], (0,)), ("count", 1, lambda: L([1, 1]), (1,)),
                 ("replace", 3, lambda: "aaa", ("a", "b", 2)), ("upper", 0, lambda: "ab", ())]
        for name, nargs, make, args in cases:
            for statement in (False, True):
                with self.subTest(name=name, nargs=nargs, statement=statement):
                    sites = [method_call(name, nargs, cache, statement) for cache in (True, False)]
                    for _ in range(4):
                        got = []
                        for f in sites:
                            o = make()
                            padded = tuple(args) + (None,) * (3 - len(args))
                            got.append((outcome(lambda: drive(f(o, *padded))), o))
                        self.assertEqual(got[0], got[1])

    def test_receiver_shadowing_and_types_changing(self):
        class L(list):
            pass

        f = method_call("append", 1)
        objs = [[], L(), L(), [], {}, "s"]
        objs[2].append = lambda x: ("own", x)
        for _ in range(3):
            for o in objs:
                self.assertEqual(outcome(lambda: drive(f(o, 1, None, None))),
                                 outcome(lambda: o.append(1)))

    def test_awaitable_results_settle(self):
        async def coro():
            return "awaited"

        f = method_call("get", 1)
        for _ in range(3):
            d = {"k": coro()}
            self.assertEqual(drive(f(d, "k", None, None)), "awaited")

    def test_references_and_allocations_flat(self):
        f = method_call("append", 1, statement=True)
        g = method_call("get", 2)
        xs, d, v = [], {"k": "v"}, object()
        for _ in range(10):
            drive(f(xs, v, None, None))
            drive(g(d, "k", None, None))
        refs = (sys.getrefcount(xs), sys.getrefcount(d), sys.getrefcount(v))
        xs.clear()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(xs, v, None, None))
            xs.pop()
            drive(g(d, "k", None, None))
        self.assertLessEqual(sys.getallocatedblocks() - before, 5)
        self.assertEqual((sys.getrefcount(xs), sys.getrefcount(d)), refs[:2])
        self.assertEqual(sys.getrefcount(v), refs[2] - 10)
