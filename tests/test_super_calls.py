"""Method calls and attribute reads through super objects, compiled by
bench/pycomp.py and run against CPython running the same source.

An attribute call whose receiver is exactly a super object bound to an
instance resolves the name along the instance type's MRO after the super
object's class, keeps what it found in the site's cache slot, and calls a
method with the instance itself in front. Every snippet runs its calls in a
loop, so that the later passes go through the kept entry, in each form
(simple and fused rows, cache slots on and off); each must give what
CPython gives, also when classes change between and during the runs.
"""

import asyncio
import gc
import os
import sys
import traceback
import unittest

import qelvani.lib as lib
from tests.support import REPO, LeakCheck
from tests.test_pycomp import FORMS, Differential, outcome

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

# Each a module whose main() gathers many calls of one shape into one value.
SNIPPETS = {
    "zero-argument super: __init__ chain and methods, three levels": '''
class A:
    def __init__(self, x):
        self.a = x
    def m(self, x):
        return ("A", x)
    def kw(self, x, y=0):
        return ("A.kw", x, y)
class B(A):
    def __init__(self, x):
        super().__init__(x + 1)
        self.b = x
    def m(self, x):
        return ("B",) + super().m(x * 2)
class C(B):
    def __init__(self, x, y=5):
        super().__init__(x)
        self.c = y
    def m(self, x):
        return ("C",) + super().m(x + 1)
    def kw(self, x, y=0):
        return super().kw(y=x, x=y)
    def star(self, *a, **k):
        return super().kw(*a, **k)
def main():
    out = []
    for i in range(6):
        c = C(i)
        out.append((c.a, c.b, c.c, c.m(i), c.kw(i, 7), c.star(i), c.star(i, y=3)))
    return out
''',
    "explicit super(C, self), a super object kept in a local, fewer arguments": '''
class A:
    def m(self, x, y=10):
        return x + y
    def n(self):
        return "n"
class B(A):
    def m(self, x, y=10):
        s = super(B, self)
        return (s.m(x), s.m(x, y), s.n(), super(B, self).m(x, 1), s.__thisclass__.__name__,
                s.__self__ is self, s.__self_class__.__name__, super().__self__ is self)
def main():
    b = B()
    return [b.m(i) for i in range(6)]
''',
    "diamond inheritance": '''
class A:
    def who(self):
        return "A"
    def __init__(self):
        self.trail = ["A"]
class B(A):
    def who(self):
        return "B" + super().who()
    def __init__(self):
        super().__init__()
        self.trail.append("B")
class C(A):
    def who(self):
        return "C" + super().who()
    def __init__(self):
        super().__init__()
        self.trail.append("C")
class D(B, C):
    def who(self):
        return "D" + super().who()
    def __init__(self):
        super().__init__()
        self.trail.append("D")
def main():
    out = []
    for _ in range(5):
        d = D()
        out.append((d.who(), d.trail, C().who(), B().who()))
    return out
''',
    "host bases: object.__init__, list and dict methods, __repr__, __eq__": '''
class P:
    def __init__(self):
        super().__init__()
        self.ok = True
    def __repr__(self):
        return "P<" + super().__repr__()[:3] + ">"
    def __eq__(self, other):
        return super().__eq__(other)
class L(list):
    def append(self, x):
        super().append(x * 2)
    def total(self):
        return super().__len__()
class M(dict):
    def __setitem__(self, k, v):
        super().__setitem__(k, v + 1)
    def get(self, k, d=None):
        return super().get(k, d)
def main():
    out = []
    for i in range(5):
        p = P()
        l = L()
        l.append(i)
        l.append(1)
        m = M()
        m["k"] = i
        out.append((p.ok, repr(p), p == p, p == 3, list(l), l.total(), m.get("k"), m.get("z", 0)))
    return out
''',
    "classmethods, staticmethods and properties through super": '''
class A:
    def _make(cls, x):
        return (cls.__name__, x)
    make = classmethod(_make)
    twice = staticmethod(lambda x: x * 2)
    # Host getters: a compiled one, called by the host, gives a coroutine.
    p = property(vars)
    f = property(type)
    plain = 7
class B(A):
    def _make(cls, x):
        return ("B",) + super().make(x)
    make = classmethod(_make)
    def use(self, x):
        s = super()
        return (super().make(x), super().twice(x), super().p, type(super().f()).__name__, s.plain,
                super().__class__.__name__)
def main():
    b = B()
    return [(b.use(i), B.make(i)) for i in range(5)]
''',
    "errors: missing attribute, bad second argument, a raise inside": '''
class A:
    def m(self, x):
        return 10 // x
class B(A):
    def missing(self):
        return super().nothing(1)
    def read(self):
        return super().nothing
    def bad(self):
        return super(B, 1).m(1)
    def zero(self, x):
        return super().m(x)
def attempt(f, *a):
    try:
        return ("ok", f(*a))
    except Exception as e:
        return (type(e).__name__, str(e))
def main():
    b = B()
    out = []
    for i in range(4):
        out.append((attempt(b.missing), attempt(b.read), attempt(b.bad),
                    attempt(b.zero, i), attempt(b.zero, 2)))
    return out
''',
    "classes changed between runs: a method replaced, __bases__ reassigned": '''
class A:
    def m(self, x):
        return ("A", x)
class A2:
    def m(self, x):
        return ("A2", x)
class B(A):
    def m(self, x):
        return ("B",) + super().m(x)
class C(B):
    def m(self, x):
        return ("C",) + super().m(x)
def new_m(self, x):
    return ("new", x)
def run(c):
    return [c.m(i) for i in range(3)]
def main():
    c = C()
    out = [run(c)]
    A.m = new_m
    out.append(run(c))
    B.__bases__ = (A2,)
    out.append(run(c))
    B.m = lambda self, x: ("B-replaced", x)
    out.append(run(c))
    C.m = lambda self, x: ("C-direct", x)
    out.append(run(c))
    return out
''',
    "a class changed during the run, from inside the method called": '''
class A:
    def m(self, x):
        A.m = A.other
        return ("first", x)
    def other(self, x):
        return ("other", x)
class B(A):
    def m(self, x):
        return super().m(x)
    def __init__(self):
        super().__init__()
class Base2:
    def __init__(self):
        self.tag = "Base2"
class Grow(Base2):
    def __init__(self):
        Base2.__init__ = Grow.late
        super().__init__()
    def late(self):
        self.tag = "late"
def main():
    b = B()
    out = [b.m(i) for i in range(4)]
    out.append([Grow().tag for _ in range(3)])
    return out
''',
    "the instance shadows nothing: super ignores the instance's own attributes": '''
class A:
    def m(self):
        return "A.m"
class B(A):
    def m(self):
        return "B.m"
    def call(self):
        return super().m()
def main():
    b = B()
    out = [b.call()]
    b.m = lambda: "instance"
    out.append(b.call())
    out.append(b.m())
    return out
''',
}


class SuperDifferentialTest(Differential, unittest.TestCase):
    def test_snippets_match_cpython(self):
        for label, source in SNIPPETS.items():
            with self.subTest(label):
                self.assertSameAsCPython(source)


TRACEBACK_SOURCE = '''
class A:
    def __init__(self, x):
        self.x = 10 // x
    def m(self, x):
        return 10 // x
class B(A):
    def __init__(self, x):
        super().__init__(x)
    def m(self, x):
        return super().m(x)
def make(x):
    return B(x)
def call(x):
    b = B(1)
    for i in (1, 2, x):
        b.m(i)
    return b
'''


def frames(call):
    """(name, line) of the compiled frames in the traceback of what call
    raises."""
    try:
        call()
    except ZeroDivisionError as exc:
        return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
                if f.filename == "<pycomp>"]
    raise AssertionError("nothing raised")


class SuperTracebackTest(unittest.TestCase):
    def test_tracebacks_match_cpython(self):
        py = pycomp.python_module(TRACEBACK_SOURCE)
        for fn in ("make", "call"):
            expected = frames(lambda: py[fn](0))
            for label, simple, cache in FORMS:
                with self.subTest(fn=fn, form=label):
                    ns = pycomp.compile_module(TRACEBACK_SOURCE, simple=simple, cache=cache)
                    # Twice: the first run fills the slots the second uses.
                    lib.demand_call(ns[fn], 1)
                    self.assertEqual(frames(lambda: lib.demand_call(ns[fn], 0)), expected)


RECURSION_SOURCE = '''
class A:
    def m(self, n):
        self.depth = n
        return self.again(n + 1)
    def __init__(self, n):
        self.depth = n
        self.back(n + 1)
class B(A):
    def again(self, n):
        return super().m(n)
    def back(self, n):
        super().__init__(n)
def deep_method():
    b = B.__new__(B)
    try:
        b.m(0)
    except RecursionError as e:
        return ("method", b.depth, str(e))
def deep_init():
    b = B.__new__(B)
    try:
        b.back(0)
    except RecursionError as e:
        return ("init", b.depth, str(e))
'''


class SuperRecursionTest(unittest.TestCase):
    def test_recursion_error_at_the_same_depth_with_and_without_cache(self):
        # Cache slots off take the general path throughout.
        for fn in ("deep_method", "deep_init"):
            for simple in (True, False):
                with self.subTest(fn=fn, simple=simple):
                    got = []
                    for cache in (False, True):
                        ns = pycomp.compile_module(RECURSION_SOURCE, simple=simple, cache=cache)
                        got.append([outcome(lambda: lib.demand_call(ns[fn])) for _ in range(2)])
                    self.assertEqual(got[0], got[1])
                    self.assertEqual(got[0][0][0], "value")


HOST_BASE_SOURCE = '''
def make(Base):
    class D(Base):
        def __init__(self, x):
            super().__init__(x + 1)
        def m(self, x):
            return ("D",) + super().m(x)
    return D
def main(Base):
    D = make(Base)
    return [D(i).m(i) for i in range(3)]
'''


class HostBase:
    """A base class the host runs."""

    def __init__(self, x):
        self.x = x

    def m(self, x):
        return ("host", self.x, x)


class SuperHostBaseTest(unittest.TestCase):
    def test_host_methods_through_super_give_the_same_value_and_profile_events(self):
        expected = pycomp.python_module(HOST_BASE_SOURCE)["main"](HostBase)
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(HOST_BASE_SOURCE, simple=simple, cache=cache)["main"]
                events = []
                codes = (HostBase.__init__.__code__, HostBase.m.__code__)

                def prof(frame, event, arg):
                    if frame.f_code in codes:
                        events.append((event, frame.f_code.co_name))

                sys.setprofile(prof)
                try:
                    got = lib.demand_call(main, HostBase)
                finally:
                    sys.setprofile(None)
                self.assertEqual(got, expected)
                self.assertEqual(events, [("call", "__init__"), ("return", "__init__"),
                                          ("call", "m"), ("return", "m")] * 3)


SYNC_SOURCE = '''
class A:
    def __init__(self, t):
        self.sleep(t)
        self.done = True
    def m(self, t):
        self.sleep(t)
        return "m"
class B(A):
    def reinit(self, t):
        super().__init__(t)
        return self.done
    def call_m(self, t):
        return super().m(t)
def attempt(f, t):
    try:
        return f(t)
    except Exception as e:
        return (type(e).__name__, str(e))
def main(asyncio):
    b = B.__new__(B)
    b.sleep = asyncio.sleep
    return [(attempt(b.reinit, 0.001), attempt(b.call_m, 0.001), attempt(b.reinit, 0)) for _ in range(3)]
'''


class SuperSyncTest(unittest.TestCase):
    def test_init_through_super_denies_suspension_and_a_method_does_not(self):
        # Under asyncio: __init__, a Procedure, runs on the demand path
        # (awaiting the sleep raises), the plain method may suspend.
        violation = ("QelvaniSyncViolation", "async suspension is not allowed in demand_sync")
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(SYNC_SOURCE, simple=simple, cache=cache)["main"]
                self.assertEqual(asyncio.run(main(asyncio)), [(violation, "m", violation)] * 3)


LOOP_SOURCE = '''
class A:
    def __init__(self, x):
        self.x = x
    def m(self, x):
        return x + 1
class B(A):
    def __init__(self, x):
        super().__init__(x)
    def m(self, x):
        return super().m(x) + super(B, self).m(x)
def main(n):
    t = 0
    for i in range(n):
        t += B(i).m(i)
    return t
'''


class SuperLeakTest(LeakCheck, unittest.TestCase):
    def test_super_calls_keep_the_allocation_count_flat(self):
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(LOOP_SOURCE, simple=simple, cache=cache)["main"]
                self.assertEqual(lib.demand_call(main, 10), 110)
                self.assertNoLeak(lambda: lib.demand_call(main, 10), repeat=2000)
                # Nothing the calls made is left for the collector to find.
                self.assertEqual([o for o in gc.get_objects() if type(o) is super], [])


if __name__ == "__main__":
    unittest.main()
