"""Attribute reads and method calls at sites that see many classes, against
CPython.

The objects' attribute names reach the classes' shared keys in several ways
(plain stores, setattr and __dict__ stores of names built at run time, so
equal but not the same objects as the compiled code's names); each site sees
a mixed list of such classes, and the classes change between runs. Every
form of bench/pycomp.py rows must give what CPython gives.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.support import REPO, allocated_growth
from tests.test_pycomp import FORMS, WRAPPED_FORMS, outcome

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

NAMES = ("ident", "prio", "state", "count", "link", "packet", "extra")


def built(name):
    """The name as a new str: equal to the code's name, not the same object."""
    return "".join(list(name))


class Base:
    def step(self):
        return ("base", self.prio)


class Plain(Base):
    def __init__(self, i):
        self.ident, self.prio, self.state, self.count = i, i % 7, 0, 1
        self.link, self.packet, self.extra = None, [i], "x"


class BySetattr(Base):
    def __init__(self, i):
        for k, name in enumerate(NAMES):
            setattr(self, built(name), i * 10 + k)

    def step(self):
        return ("setattr", self.state)


class ByDict(Base):
    def __init__(self, i):
        for k, name in enumerate(reversed(NAMES)):
            self.__dict__[built(name)] = i - k


class Slotted(Base):
    __slots__ = NAMES

    def __init__(self, i):
        for name in NAMES:
            setattr(self, built(name), (name, i))

    def step(self):
        return ("slots", self.ident)


class Shadowed(Plain):
    """A property in place of one instance attribute."""

    @property
    def prio(self):
        return "property"

    @prio.setter
    def prio(self, value):
        pass


class Missing(Base):
    def __init__(self, i):
        for name in NAMES[:-1]:
            setattr(self, built(name), -i)


SOURCE = '''
def read(objs):
    out = []
    for o in objs:
        try:
            out.append((o.ident, o.prio, o.state, o.count, o.link, o.packet, o.extra))
        except AttributeError as e:
            out.append(str(e))
        out.append(o.step())
    return out

def bump(objs):
    for o in objs:
        o.count = o.count + 1
        o.state += 2
    return [(o.count, o.state) for o in objs]
'''

KINDS = [Plain, BySetattr, ByDict, Slotted, Shadowed, Missing]


def mixed(n=24):
    return [KINDS[i % len(KINDS)](i) for i in range(n)]


class PolymorphicSiteTest(unittest.TestCase):
    def check(self, fn, make_objs):
        host = pycomp.python_module(SOURCE)[fn]
        expected = outcome(lambda: host(make_objs()))
        for label, simple, cache in FORMS:
            with self.subTest(fn=fn, form=label):
                f = pycomp.compile_module(SOURCE, simple=simple, cache=cache)[fn]
                for _ in range(3):  # later runs find the sites' caches filled
                    self.assertEqual(outcome(lambda: lib.demand_call(f, make_objs())), expected)

    def test_mixed_classes(self):
        cases = {
            "mixed": mixed,
            "one class, then all": lambda: [Plain(i) for i in range(10)] + mixed(),
            "without the missing": lambda: [o for o in mixed() if type(o) is not Missing],
        }
        for label, make in cases.items():
            for fn in ("read", "bump"):
                with self.subTest(label):
                    self.check(fn, make)

    def test_classes_changed_between_runs(self):
        # Each change comes after the sites have seen the classes as they
        # were; the compiled and the host run see the same change.
        def grow_method(cls):
            cls.step = lambda self: ("replaced", type(self).__name__)

        def shadow(cls):
            cls.extra = property(lambda self: "shadow")

        changes = [("method replaced", grow_method), ("property added", shadow)]
        for label, change in changes:
            with self.subTest(label):
                kinds = [type(k.__name__, (k,), {}) for k in (Plain, BySetattr, ByDict)]
                make = lambda: [kinds[i % 3](i) for i in range(12)]  # noqa: E731
                host = pycomp.python_module(SOURCE)["read"]
                before = outcome(lambda: host(make()))
                compiled = [pycomp.compile_module(SOURCE, simple=simple, cache=cache)["read"]
                            for _, simple, cache in FORMS]
                for f in compiled:
                    self.assertEqual(outcome(lambda: lib.demand_call(f, make())), before)
                for k in kinds:
                    change(k)
                after = outcome(lambda: host(make()))
                self.assertNotEqual(after, before)
                for f in compiled:
                    self.assertEqual(outcome(lambda: lib.demand_call(f, make())), after)


# Loads, stores and in-place updates of the same names at one site each, the
# objects of several classes; `hook(i)` runs before object i is touched, so
# a class or an object can change in the middle of a run.
WALK = '''
def walk(objs, hook):
    out = []
    i = 0
    for o in objs:
        hook(i)
        i += 1
        try:
            out.append(o.a + o.b)
            o.b = o.b + 1
            o.s += "x"
            o.a += 2
            out.append((o.a, o.b, o.s))
        except AttributeError as e:
            out.append(str(e))
    return out
'''


def family(n):
    """n classes whose instances keep a, b and s: in inline values, in member
    slots, or in a dictionary made before the stores, in turn."""
    class Root:
        pass

    def init_values(self, i):
        self.a, self.b, self.s = i, -i, str(i)

    def init_dict(self, i):
        self.__dict__  # the dictionary exists before the attributes do
        init_values(self, i)

    classes = []
    for k in range(n):
        style = k % 3
        if style == 1:
            ns = {"__slots__": ("a", "b", "s"), "__init__": init_values}
            base = object
        else:
            ns = {"__init__": init_dict if style == 2 else init_values}
            base = Root
        classes.append(type("K%d" % k, (base,), ns))
    return Root, classes


def all_forms():
    return ([(label, simple, cache, False) for label, simple, cache in FORMS] +
            [(label, simple, cache, True) for label, simple, cache in WRAPPED_FORMS])


class ManyClassesAtOneSiteTest(unittest.TestCase):
    """Sites seeing from two classes to more than a site's table keeps, in
    every form, against CPython, with classes and objects changed between
    and during runs."""

    def run_case(self, setup, runs=3):
        """setup() -> (objs, hook), fresh for each run; the first run of a
        compiled form fills the sites, the later ones hit them."""
        host = pycomp.python_module(WALK)["walk"]
        expected = [outcome(lambda: host(*setup())) for _ in range(runs)]
        for label, simple, cache, wrap in all_forms():
            with self.subTest(form=label):
                f = pycomp.compile_module(WALK, simple=simple, cache=cache, wrap=wrap)["walk"]
                got = [outcome(lambda: lib.demand_call(f, *setup())) for _ in range(runs)]
                self.assertEqual(got, expected)

    def test_two_to_ten_classes(self):
        for n in (2, 3, 5, 8, 9, 10):
            with self.subTest(classes=n):
                _, classes = family(n)
                self.run_case(lambda: ([classes[i % n](i) for i in range(3 * n)],
                                       lambda i: None))

    def test_changes_during_a_run(self):
        # Each setup builds a fresh family, so the host's and every compiled
        # run see the same change at the same object.
        def attribute_deleted(root, classes, objs, i):
            if i == 7:
                del objs[9].b
                del objs[10].a

        def property_on_base(root, classes, objs, i):
            if i == 6:
                root.a = property(lambda self: 1000)

        def class_assigned(root, classes, objs, i):
            if i == 5:
                objs[6].__class__, objs[8].__class__ = classes[2], classes[0]

        def class_attribute_added(root, classes, objs, i):
            if i == 4:
                classes[0].b = "class"  # the instances' values still win
                del objs[6].b  # this one now reads the class attribute

        def dict_written(root, classes, objs, i):
            if i == 3:
                for o in objs[6:]:
                    if hasattr(o, "__dict__"):
                        vars(o)["b"] = 50

        def version_exhausted(root, classes, objs, i):
            if i == 2:
                for _ in range(1100):  # the host stops assigning tags
                    classes[0].bump = i
                    classes[0].bump

        changes = [attribute_deleted, property_on_base, class_assigned,
                   class_attribute_added, dict_written, version_exhausted]
        for n in (3, 6, 10):
            for change in changes:
                with self.subTest(change=change.__name__, classes=n):
                    def setup():
                        root, classes = family(n)
                        objs = [classes[i % n](i) for i in range(3 * n)]
                        return objs, lambda i: change(root, classes, objs, i)
                    self.run_case(setup)

    def test_changes_between_runs(self):
        # The same family across runs: the sites keep what earlier runs
        # filled, and the classes change after them.
        for n in (4, 9):
            with self.subTest(classes=n):
                root, classes = family(n)
                objs = lambda: [classes[i % n](i) for i in range(2 * n)]  # noqa: E731
                host = pycomp.python_module(WALK)["walk"]
                compiled = [pycomp.compile_module(WALK, simple=simple, cache=cache,
                                                  wrap=wrap)["walk"]
                            for _, simple, cache, wrap in all_forms()]
                steps = [lambda: None,
                         lambda: setattr(classes[1], "s", property(lambda self: "p")),
                         lambda: delattr(classes[1], "s"),
                         lambda: setattr(root, "b", property(lambda self: -1))]
                for step in steps:
                    step()
                    expected = outcome(lambda: host(objs(), lambda i: None))
                    for f in compiled:
                        self.assertEqual(outcome(lambda: lib.demand_call(f, objs(), lambda i: None)),
                                         expected)

    def test_tables_are_freed_with_their_code(self):
        for n in (4, 10):  # a table kept, and one given up when full
            with self.subTest(classes=n):
                _, classes = family(n)
                objs = [classes[i % n](i) for i in range(3 * n)]

                def run():
                    f = pycomp.compile_module(WALK, simple=False, cache=True)["walk"]
                    lib.demand_call(f, objs, lambda i: None)
                # Compiling leaves a few blocks in caches of its own; a table
                # kept past its code would leave at least one per run.
                self.assertLess(allocated_growth(run, repeat=100, warmup=60), 50)


if __name__ == "__main__":
    unittest.main()
