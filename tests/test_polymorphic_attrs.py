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
from tests.support import REPO
from tests.test_pycomp import FORMS, outcome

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


if __name__ == "__main__":
    unittest.main()
