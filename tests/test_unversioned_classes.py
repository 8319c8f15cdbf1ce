"""Built classes whose version tags ran out, called and used from compiled code.

A class changed over a thousand times (a class attribute bumped in its
`__init__`, say) gets no version tag from the host any more. Its
construction from compiled code then finds `__init__` and `__new__` afresh
on every call, and every site keyed by version tags resolves without them.
Each case compares the compiled call forms with the host's type call (a
star call), after the class lost its tag and after it was changed again;
whole programs are compared with CPython running the same source.
"""

import builtins
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O
from tests.support import LeakCheck
from tests.test_call_class import (STORE_V, DifferentialCase, build, construct, construction_cases,
                                   method, raise_new)

sys.path.insert(0, __file__.rsplit("/tests/", 1)[0] + "/bench")
import pycomp  # noqa: E402

try:
    from _testcapi import type_get_version
except ImportError:  # a host built without its test modules
    type_get_version = None

BUMPS = 1100  # more changes than the host gives a class version tags for


def exhaust(cls):
    """Changes a class attribute until the class has no version tag left."""
    for _ in range(BUMPS):
        cls._bumped = getattr(cls, "_bumped", 0) + 1
    return cls


class TagTest(unittest.TestCase):
    @unittest.skipIf(type_get_version is None, "needs _testcapi")
    def test_the_bumps_leave_no_tag(self):
        C = exhaust(build("C", {"__init__": method(STORE_V)}))
        self.assertEqual(type_get_version(C), 0)
        # A change does not bring one back.
        C.other = 1
        C.other
        self.assertEqual(type_get_version(C), 0)


class ConstructionTest(DifferentialCase):
    def test_values_errors_and_records(self):
        for label, body, args in construction_cases():
            with self.subTest(label):
                self.assertSameBothWays(exhaust(build("C", body)), args)
        C = exhaust(build("C", {"__init__": method(STORE_V)}))
        self.assertEqual(construct(C, (5,)), ("value", ("C", {"v": 5})))
        kind, name, message, _, frames, _ = construct(
            exhaust(build("C", {"__init__": method([(O.POSITION, (3, 1)), *raise_new(KeyError, "x")])})), (1,))
        self.assertEqual((kind, name, message), ("raise", "KeyError", "'x'"))
        self.assertEqual(frames, [("main.q", "caller", 10), ("cls.q", "__init__", 3)])

    def test_keywords(self):
        init = method([(O.FAST, 1), (O.FAST, 2), (O.BUILD_LIST, 2), (O.FAST_ATTR_STORE, (0, "v")),
                       (O.RETURN_CONST, None)], ("self", "first"), kwd=("second",), defaults={"second": 9})
        C = exhaust(build("C", {"__init__": init}))
        got = self.assertSameBothWays(C, (1, 2), forms=("CALL_NAMES", "CALL_FAST_NAMES"), names=("second",))
        self.assertEqual(got, ("value", ("C", {"v": [1, 2]})))

    def test_changes_after_the_tag_ran_out(self):
        base_init = method(STORE_V)
        other = method([(O.CONST, "other"), (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)])
        C = exhaust(build("C", {"__init__": base_init}))
        procedure = C.__dict__["__init__"]
        elsewhere = build("E", {"__init__": other}).__dict__["__init__"]
        changes = [
            ("untouched", lambda: None, ("C", {"v": 1})),
            ("__init__ replaced by a compiled function", lambda: setattr(C, "__init__", other), None),
            ("__init__ given back", lambda: setattr(C, "__init__", procedure), ("C", {"v": 1})),
            ("__init__ replaced by a host function",
             lambda: setattr(C, "__init__", lambda self, v: setattr(self, "v", ("host", v))),
             ("C", {"v": ("host", 1)})),
            ("__init__ a Procedure built for another class", lambda: setattr(C, "__init__", elsewhere),
             ("C", {"v": "other"})),
            ("__init__ given back again", lambda: setattr(C, "__init__", procedure), ("C", {"v": 1})),
            ("the Procedure wrapping another function", lambda: procedure.__init__(other),
             ("C", {"v": "other"})),
            ("and the first again", lambda: procedure.__init__(base_init), ("C", {"v": 1})),
            ("__new__ added", lambda: setattr(C, "__new__", staticmethod(
                lambda cls, v: ("made by __new__", v))), ("made by __new__", 1)),
            # The host's own slot for __new__ stays once __new__ was set:
            # object.__new__ then refuses the argument, both ways.
            ("__new__ removed", lambda: delattr(C, "__new__"), None),
            ("__init__ removed", lambda: delattr(C, "__init__"), None),
            ("and set again", lambda: setattr(C, "__init__", procedure), None),
        ]
        for label, change, expected in changes:
            with self.subTest(label):
                change()
                got = self.assertSameBothWays(C, (1,))
                if expected is not None:
                    self.assertEqual(got, ("value", expected))

    def test_classes_that_take_the_hosts_call(self):
        class CallingMeta(type):
            def __call__(cls, *args):
                return ("metaclass call", args)

        init = method(STORE_V)
        C = build("C", {"__init__": init})
        classes = [
            ("a subclass built without __init__", build("D", {}, (C,)), ("D", {"v": 1})),
            ("a metaclass with __call__", build("M", {"__init__": init}, (), CallingMeta),
             ("metaclass call", (1,))),
            ("a __new__ of its own", build("N", {"__init__": init, "__new__": staticmethod(
                lambda cls, v: object.__new__(cls))}), ("N", {"v": 1})),
        ]
        for label, cls, expected in classes:
            with self.subTest(label):
                self.assertEqual(self.assertSameBothWays(exhaust(cls), (1,)), ("value", expected))

    def test_a_subclass_of_an_exhausted_class(self):
        C = exhaust(build("C", {"__init__": method(STORE_V)}))
        D = build("D", {}, (C,))
        self.assertEqual(self.assertSameBothWays(D, (2,)), ("value", ("D", {"v": 2})))
        exhaust(D)
        self.assertEqual(self.assertSameBothWays(D, (3,)), ("value", ("D", {"v": 3})))


PROGRAM = '''
class Shape:
    count = 0
    scale = 2
    def __init__(self, w):
        self.w = w
        Shape.count += 1
    def area(self):
        return self.w * self.w * self.scale
    def grow(self, by):
        self.w += by
        return self

class Square(Shape):
    def area(self):
        return self.w * 4

class Other:
    def __init__(self, w):
        self.w = -w

def build(n):
    t = 0
    for i in range(n):
        t += Shape(i).w
        s = Square(i)
        t += s.area() + s.grow(1).w
    return t

def main(n):
    out = [build(n), Shape.count]
    s = Shape(3)
    out.append(s.area())
    Shape.scale = 5
    out.append(s.area())
    s.area = lambda: "shadowed"
    out.append(s.area())
    Shape.area = lambda self: self.w + 1000
    out.append([Shape(1).area(), Square(1).area()])
    Shape.__init__ = Other.__dict__["__init__"]
    out.append([Shape(7).w, Square(7).w, Shape.count])
    return out
'''


class ProgramTest(LeakCheck, unittest.TestCase):
    def test_against_cpython(self):
        want = pycomp.python_module(PROGRAM)["main"](BUMPS)
        for simple in (False, True):
            for cache in (True, False):
                with self.subTest(simple=simple, cache=cache):
                    ns = pycomp.compile_module(PROGRAM, simple=simple, cache=cache)
                    self.assertEqual(lib.demand_call(ns["main"], BUMPS), want)

    def test_constructions_leak_nothing(self):
        ns = pycomp.compile_module(PROGRAM, simple=False, cache=True)
        lib.demand_call(ns["build"], BUMPS)
        self.assertNoLeak(lambda: lib.demand_call(ns["build"], 3), repeat=500)


if __name__ == "__main__":
    unittest.main()
