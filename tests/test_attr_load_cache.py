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
