"""Python programs compiled to rows by bench/pycomp.py, run against CPython
running the same source.

Each program of the class-program group (bench/oo_programs.py) at a small
size, and a table of snippets covering the constructs of the compiler's
subset, is compiled in each form (simple and fused rows, each with and
without cache slots); each form must give exactly what CPython gives: the
same value, of the same type and printed the same, or the same exception
type with the same message. This is the check that the runtime runs
ordinary programs right.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.support import REPO, LeakCheck

sys.path.insert(0, os.path.join(REPO, "bench"))
import oo_programs  # noqa: E402
import pycomp  # noqa: E402

FORMS = [("simple", True, True), ("fused", False, True), ("simple nc", True, False),
         ("fused nc", False, False)]
# The layout of a compiler that hands every escaping function to `demand`
# (bench/pycomp.py's wrap=True), in both rows with cache slots.
WRAPPED_FORMS = [("simple wrapped", True, True), ("fused wrapped", False, True)]


def kind(value):
    """The qualified name of the value's type: classes a module defines are
    new objects in each compiled form."""
    t = type(value)
    return "%s.%s" % (t.__module__, t.__qualname__)


def outcome(call):
    """("value", type, repr) of what call returns, or ("raise", type,
    message) of what it raises."""
    try:
        value = call()
    except Exception as exc:  # the outcome is what is compared
        return ("raise", kind(exc), str(exc))
    return ("value", kind(value), repr(value))


class Differential:
    """Mixin: assertSameAsCPython(source, *args) compiles the module in each
    form and compares main(*args) with CPython's."""

    def assertSameAsCPython(self, source, *args):
        expected = outcome(lambda: pycomp.python_module(source)["main"](*args))
        forms = [(label, simple, cache, False) for label, simple, cache in FORMS]
        forms += [(label, simple, cache, True) for label, simple, cache in WRAPPED_FORMS]
        for label, simple, cache, wrap in forms:
            with self.subTest(form=label):
                main = pycomp.compile_module(source, simple=simple, cache=cache, wrap=wrap)["main"]
                self.assertEqual(outcome(lambda: lib.demand_call(main, *args)), expected)


class ProgramGroupTest(Differential, unittest.TestCase):
    def test_every_program_matches_cpython(self):
        for name, source, _full, _quick, size in oo_programs.PROGRAMS:
            with self.subTest(name):
                self.assertSameAsCPython(source, size)

    def test_every_cliff_row_matches_cpython(self):
        for name, source, alt in oo_programs.CLIFFS:
            with self.subTest(name):
                self.assertSameAsCPython(source, 50)
                if alt is not None:
                    self.assertSameAsCPython(alt, 50)


# Snippets: each a module whose main() gathers many facets of one group of
# constructs into one value.
CONSTRUCTS = {
    "formals, defaults, keywords, *args, **kwargs": '''
def f(a, b=2, *rest, c=5, **kw):
    return (a, b, rest, c, sorted(kw.items()))
def g(a, b=1, c=2):
    return (a, b, c)
def main():
    return [f(1), f(1, 3), f(1, 3, 4, 5), f(1, c=9), f(a=7, b=8), f(1, 2, 3, d=4), f(*[1, 2, 3]),
            f(1, **{"c": 3, "z": 1}), g(1), g(1, c=7), g(c=0, b=9, a=8), g(*"ab", **{"c": 3})]
''',
    "closures, nonlocal, lambdas with k=k, composition": '''
def counter():
    n = 0
    def inc(by=1):
        nonlocal n
        n += by
        return n
    return inc
def outer(x):
    def mid():
        def inner():
            return x * 2
        return inner
    return mid()()
def main():
    c = counter()
    c(); c(5)
    late = [lambda: i for i in range(3)]
    early = [lambda i=i: i for i in range(3)]
    compose = lambda f, g: lambda x: f(g(x))
    h = compose(lambda x: x + 1, lambda x: x * 10)
    return c(), outer(21), [f() for f in late], [f() for f in early], h(4)
''',
    "operator special methods, class attributes": '''
class Vec:
    dims = 2
    def __init__(self, x, y):
        self.x = x; self.y = y
    def __add__(self, o): return Vec(self.x + o.x, self.y + o.y)
    def __sub__(self, o): return Vec(self.x - o.x, self.y - o.y)
    def __mul__(self, k): return Vec(self.x * k, self.y * k)
    def __eq__(self, o): return isinstance(o, Vec) and self.x == o.x and self.y == o.y
    def __lt__(self, o): return (self.x, self.y) < (o.x, o.y)
    def __getitem__(self, i): return (self.x, self.y)[i]
    def __len__(self): return Vec.dims
    def __repr__(self): return "Vec(%r, %r)" % (self.x, self.y)
def main():
    a = Vec(1, 2); b = Vec(3, 5)
    c = (a + b) * 2 - a
    return (repr(c), c == Vec(7, 12), a == 3, a < b, b < a, c[0], c[-1], len(c),
            sorted([b, a]) == [a, b], str(c), a != b, Vec(2, 2) in [a, Vec(2, 2)])
''',
    "decorators, innermost first, on functions and methods": '''
def plus(k):
    def deco(f):
        return lambda *a: f(*a) + k
    return deco
def twice(f):
    return lambda *a: f(*a) * 2
@plus(1)
@twice
def g(x):
    return x + 3
class C:
    @staticmethod
    def s(x):
        return x - 1
    @classmethod
    def c(cls, x):
        return cls.__name__ + str(x)
    @plus(10)
    def m(self, x):
        return x
def main():
    o = C()
    return g(1), C.s(5), o.s(6), C.c(2), o.c(3), o.m(4)
''',
    "inheritance and zero-argument super()": '''
class A:
    tag = "a"
    def __init__(self, v): self.v = v
    def who(self): return "A" + self.tag
    def total(self): return self.v
class B(A):
    tag = "b"
    def __init__(self, v, w):
        super().__init__(v)
        self.w = w
    def who(self): return "B>" + super().who()
    def total(self): return super().total() + self.w
class C(B):
    def who(self): return "C>" + super().who()
    def __repr__(self): return "C:" + super().__repr__()[:3]
def main():
    c = C(1, 2)
    return (c.who(), c.total(), repr(c), isinstance(c, A), isinstance(c, (int, B)), type(c).__name__,
            C.__qualname__, C.__module__, [k.__name__ for k in C.__mro__])
''',
    "protocol special methods: iteration, containment, truth, calls": '''
class Range3:
    def __init__(self, n): self.n = n
    def __iter__(self):
        i = 0
        while i < self.n:
            yield i
            i += 1
class It:
    def __init__(self, n): self.i = 0; self.n = n
    def __iter__(self): return self
    def __next__(self):
        if self.i >= self.n:
            raise StopIteration
        self.i += 1
        return self.i
class Bag:
    __slots__ = ("d",)
    def __init__(self): self.d = {}
    def __setitem__(self, k, v): self.d[k] = v
    def __getitem__(self, k): return self.d[k]
    def __contains__(self, k): return k in self.d
    def __bool__(self): return bool(self.d)
    def __call__(self, k, default=None): return self.d.get(k, default)
    def __len__(self): return len(self.d)
def main():
    r = Range3(4)
    b = Bag()
    e = bool(b)
    b["x"] = 1
    try:
        b.other = 1
    except AttributeError:
        e = "slots"
    return ([x for x in r], list(r), sum(It(4)), [x * 2 for x in It(3)], "x" in b, "y" in b,
            bool(b), e, b("x"), b("q", 5), len(b), b["x"], "t" if b else "f")
''',
    "classes inside functions, methods as values": '''
def make(k):
    class Adder:
        def __init__(self, v):
            self.v = v
            self.f = lambda x: x + k
        def add(self): return self.v + k
    return Adder
def main():
    A5 = make(5)
    a = A5(1)
    m = a.add
    return A5(1).add(), make(10)(2).add(), A5.__qualname__, m(), A5.add(a), a.f(1)
''',
    "try, except as, else, finally on every path": '''
log = []
def t(kind):
    try:
        log.append("body")
        if kind == 1: raise ValueError("v")
        if kind == 2: raise KeyError("k")
        if kind == 3: return "ret"
    except ValueError as e:
        log.append("ve:" + str(e))
    except (KeyError, IndexError):
        log.append("ke")
    else:
        log.append("else")
    finally:
        log.append("fin")
    return "end"
def override():
    try:
        return 1
    finally:
        return 2
def unbound_after_handler():
    try:
        raise KeyError("k")
    except KeyError as e:
        seen = e.args
    try:
        e
    except NameError:
        return seen, "unbound"
    return seen, "still bound"
def main():
    return [t(k) for k in range(4)], log, override(), unbound_after_handler()
''',
    "raise, raise from, re-raise, exception objects": '''
class AppError(Exception): pass
class NotFound(AppError): pass
class Denied(AppError):
    def __init__(self, who):
        super().__init__(f"denied {who}")
        self.who = who
def act(k):
    if k == 0: raise NotFound("nothing")
    if k == 1: raise Denied("bob")
    if k == 2: raise ValueError
    try:
        {}[k]
    except KeyError as e:
        raise AppError("wrapped") from e
def main():
    out = []
    for k in range(4):
        try:
            act(k)
        except Denied as e:
            out.append(("denied", e.who, e.args))
        except AppError as e:
            out.append((str(e), type(e).__name__, type(e.__cause__).__name__, e.__suppress_context__))
        except Exception as e:
            out.append(repr(e))
    try:
        try:
            raise KeyError(1)
        except KeyError:
            raise
    except KeyError as e:
        out.append(("again", e.args))
    try:
        try:
            [][1]
        except IndexError:
            raise ValueError("x") from None
    except ValueError as e:
        out.append((e.__cause__, e.__suppress_context__, type(e.__context__).__name__))
    return out
''',
    "break, continue and return through try, finally and with": '''
class CM:
    def __init__(self, log, tag): self.log = log; self.tag = tag
    def __enter__(self): self.log.append("+" + self.tag); return self.tag
    def __exit__(self, *a): self.log.append("-" + self.tag)
def f(log):
    try:
        for i in range(5):
            with CM(log, str(i)) as tag:
                try:
                    if i == 1:
                        continue
                    if i == 3:
                        return "ret" + tag
                finally:
                    log.append("f" + str(i))
    finally:
        log.append("outer")
def g(log):
    n = 0
    while True:
        n += 1
        try:
            if n > 3:
                raise KeyError(n)
        except KeyError:
            break
        else:
            continue
        finally:
            log.append("fin" + str(n))
    return n
def main():
    log = []
    return f(log), g(log), log
''',
    "with: enter value, exit seeing and swallowing exceptions": '''
class CM:
    def __init__(self, log, swallow):
        self.log = log; self.swallow = swallow
    def __enter__(self):
        self.log.append("enter"); return self
    def __exit__(self, t, v, tb):
        self.log.append(("exit", t.__name__ if t else None))
        return self.swallow
def main():
    log = []
    with CM(log, False) as c, CM(log, False) as d:
        log.append(c is not d)
    with CM(log, True):
        raise ValueError("x")
    try:
        with CM(log, False):
            raise KeyError("y")
    except KeyError:
        log.append("outer")
    holder = {}
    with CM(log, False) as holder["cm"]:
        pass
    return log, type(holder["cm"]).__name__
''',
    "generators: yield, yield from, return, finally, host consumers": '''
def count(n):
    i = 0
    while i < n:
        yield i
        i += 1
    return "done"
def chain(*gs):
    for g in gs:
        yield from g
def walk(t):
    if isinstance(t, list):
        for x in t:
            yield from walk(x)
    else:
        yield t
def guarded(log):
    try:
        for i in range(10):
            yield i
    finally:
        log.append("closed")
def main():
    log = []
    it = iter(count(1))
    first = next(it)
    try:
        next(it)
    except StopIteration as e:
        ret = e.value
    for x in guarded(log):
        if x == 2:
            break
    return (sum(count(5)), list(chain(count(2), [7, 8], "ab")), "".join(str(x) for x in count(4)),
            list(zip(count(3), chain("xyz"))), max(count(4)), list(walk([1, [2, [3]], [[4]]])),
            first, ret, log, any(x > 2 for x in guarded(log)), log)
''',
    "exceptions crossing generators and their consumers": '''
def g():
    yield 1
    raise KeyError("g")
def h():
    try:
        yield from g()
    except KeyError:
        yield "caught in h"
def main():
    out = []
    try:
        for x in g():
            out.append(x)
    except KeyError as e:
        out.append(str(e))
    out.append(list(h()))
    try:
        out.append(sum(g()))
    except KeyError:
        out.append("host sum raised")
    return out
''',
    "for and while with else, break, continue, nested loops": '''
def primes(n):
    ps = []
    k = 2
    while len(ps) < n:
        for p in ps:
            if p * p > k:
                ps.append(k)
                break
            if k % p == 0:
                break
        else:
            ps.append(k)
        k += 1
    return ps
def main():
    out = []
    for i in range(5):
        if i == 3: break
        out.append(i)
    else:
        out.append("no")
    for i in range(0):
        pass
    else:
        out.append("else")
    n = 0
    while n < 10:
        n += 1
        if n % 2: continue
        if n > 6: break
        out.append(n)
    else:
        out.append("never")
    while n < 12:
        n += 1
    else:
        out.append("while else")
    for a, (b, c) in [(1, (2, 3)), (4, (5, 6))]:
        out.append(a * b + c)
    for k, v in {"x": 1, "y": 2}.items():
        out.append(k + str(v))
    return out, primes(12)
''',
    "conditions: elif, conditional expressions, and/or/not, chained comparisons": '''
def classify(x):
    if x < 0:
        return "neg"
    elif x == 0:
        return "zero"
    elif 0 < x <= 10:
        return "small"
    else:
        return "big"
calls = []
def v(x):
    calls.append(x)
    return x
def main():
    r = [classify(x) for x in [-1, 0, 5, 10, 11]]
    a = [x and "t" for x in [0, 1, "", "s", None]]
    o = [x or "d" for x in [0, 1, "", "s", None]]
    n = [not x for x in [0, 1, [], [0]]]
    t = ["y" if x > 2 else "n" for x in range(5)]
    m = [1 in [1, 2], 3 not in (1, 2), None is None, [] is not [], "a" < "b" < "c" > "a",
         1 < 2 > 3, 1 == 1.0 != 2]
    short = [v(1) < v(0) < v(5), v(0) < v(1) < v(2) < v(1)]
    both = [x for x in range(20) if x % 2 == 0 and not x % 3 or x == 7]
    if not (calls and 3 > 2 > 1):
        both.append("unreached")
    return r, a, o, n, t, m, short, calls, both
''',
    "arithmetic and augmented assignment on names, attributes and items": '''
class Box:
    def __init__(self): self.n = 0; self.items = {"a": 1}
def main():
    a, b, f = 17, -5, 2.5
    big = 2 ** 70
    r = [a + b, a - b, a * b, a / b, a // b, a % b, -a // 4, -a % 4, a ** 2, 2 ** -1, a & 6,
         a | 8, a ^ 3, a << 2, a >> 1, ~a, -a, +b, f * 2, f // 1, f % 2, big * big, -big // 7,
         big > a, True + True, -0.0 == 0.0, str(-0.0), divmod(a, 5), float("nan") < 1.0]
    x = 10
    x += 3; x -= 1; x *= 2; x //= 5; x **= 3; x %= 7; x <<= 2; x |= 1; x ^= 4; x &= 13; x >>= 1
    y = 1.5
    y /= 2
    y += 1
    s = "ab"
    s += "cd"
    t = (1,)
    t += (2,)
    box = Box()
    for i in range(5):
        box.n += i
        box.items["a"] *= 2
    xs, d, k = [1, 2, 3], {"k": 1}, 1
    xs[k] += 5
    xs[-1] **= 2
    d["k"] += 10
    boxes = [Box(), Box()]
    boxes[1].n += 7
    return r, x, y, s, t, box.n, box.items, xs, d, boxes[1].n
''',
    "subscripts, slices and their stores": '''
def main():
    s = list(range(10))
    t = "hello world"
    i, j = 2, 7
    r = [s[2:5], s[:3], s[7:], s[::2], s[::-1], s[-3:], s[i:j], s[i:j:2], t[1:-1], t[::-2],
         s[:-i], s[i], s[-1], (1, 2, 3)[1:], {"a": 1}["a"]]
    s[1:3] = ["a", "b", "c"]
    s[i:j] = []
    s[0] = "first"
    return r, s
''',
    "literals and comprehensions": '''
def main():
    a = [1, 2, [3, 4], (5,)]
    b = (1, "x", None, True)
    c = {"a": 1, 2: [3], (1, 2): "t"}
    d = {1, 2, 2, 3}
    x = 10
    e = [x * 2 for x in a[:2]]
    f = {x: x * x for x in range(4)}
    g = {x % 3 for x in range(10)}
    h = [*a[:2], *b[:2], 9]
    k = (*range(3), 5)
    grid = [[r * 3 + c for c in range(3)] for r in range(3)]
    flat = [v for row in grid for v in row if v % 2 == 0]
    fresh = [[1, 2] for _ in range(2)]
    fresh[0].append(3)
    a[0] = 100
    return a, b, list(c.items()), sorted(d), x, e, f, sorted(g), h, k, grid, flat, fresh, [[], (), {}]
''',
    "f-strings: conversions, specs, nested specs": '''
class P:
    def __repr__(self): return "P!"
    def __str__(self): return "p"
    def __format__(self, spec): return "fmt[" + spec + "]"
def main():
    x, y, name, w = 3.14159, 42, "bob", 8
    p = P()
    return [f"{x:.2f}", f"{y:>6d}|{name:<5}|", f"{name!r} {p!r} {p!s} {p} {p:abc}", f"{x:{w}.3f}",
            f"{y:#x}{y:08b}", f"{'q'}{1 + 1}", f"{{}}{y}", f"{name.upper()}-{len(name)}", f"{y}",
            "%s has %d items (%.1f%%)" % ("cart", 3, 42.5)]
''',
    "module-level code, globals and class bodies": '''
xs = [i * i for i in range(5)]
total = 0
for v in xs:
    total += v
counter = 0
def bump(k):
    global counter
    counter += k
    return counter
class K:
    base = 3
    vals = [i * 2 for i in range(base)]
    names = {str(i): i for i in range(2)}
    tripled = base * 3
def main():
    for i in range(3):
        bump(i)
    return (xs, total, counter, K.vals, K.names, K.tripled,
            sorted(k for k in K.__dict__ if not k.startswith("__")))
''',
    "tuple unpacking in assignments and for targets": '''
def pair():
    return 1, (2, 3)
class T:
    pass
def main():
    a, b = 1, 2
    a, b = b, a
    x, (y, z) = pair()
    p = q = [0]
    p.append(1)
    [m, n] = "ab"
    o = {}
    o["k"], o["j"] = 5, 6
    t = T()
    t.u, t.v = "uv"
    a, a = 3, 4
    out = []
    for i, (c, d) in enumerate(zip("ab", "cd")):
        out.append((i, c + d))
    return a, b, x, y, z, q, m, n, o, t.u, t.v, out
''',
    "isinstance, builtins and builtin methods": '''
def main():
    words = "the quick brown fox jumps".split()
    out = []
    for w in words:
        out.append(w.upper()[:2])
    pairs = sorted((len(w), w) for w in words)
    return (out, pairs, isinstance(words, list), isinstance(3, (str, int)), len(words),
            ",".join(reversed(words)), min(len(w) for w in words), list(map(len, words)),
            dict(zip(words, range(5))), abs(-3), round(2.675, 2), sorted(words, key=len))
''',
    "in-place updates of values that are shared": '''
class O:
    pass
def box():
    n = 1.5
    def inc():
        nonlocal n
        old = n
        n += 1.0
        return old, n
    return inc
def main():
    a = 1.5
    b = a
    a += 1.0
    c = 2 ** 100
    d = c
    c += 1
    e = f = 10 ** 18
    for i in range(3):
        e += 10 ** 18
    s = t = "ab"
    s += "c"
    xs = ys = [1]
    xs += [2]
    keep = []
    acc = 0.25
    for i in range(3):
        keep.append(acc)
        acc += 1.0
    m = 2 ** 62
    m += 2 ** 62
    o = O()
    o.v = 0.5
    snap = [o.v]
    o.v += 1.0
    dd = {"k": 7.5}
    held = dd["k"]
    dd["k"] += 1.0
    inc = box()
    return b, a, d, c, f, e, t, s, ys, keep, acc, m, snap, o.v, held, dd, inc(), inc()
''',
    "operator and comparison sites seeing many types": '''
class R:
    def __init__(self, v): self.v = v
    def __add__(self, o): return R(self.v + (o.v if isinstance(o, R) else o))
    def __radd__(self, o): return R(o + self.v)
    def __lt__(self, o): return self.v < (o.v if isinstance(o, R) else o)
    def __gt__(self, o): return self.v > (o.v if isinstance(o, R) else o)
    def __eq__(self, o): return isinstance(o, R) and self.v == o.v
    def __repr__(self): return "R%r" % (self.v,)
def main():
    vals = [1, 2.5, 2 ** 65, -3, True, 0.1, R(4), -2 ** 64, "s", [1]]
    out = []
    for rnd in range(2):
        for x in vals:
            for y in vals:
                try:
                    s = repr(x + y)
                except TypeError:
                    s = "TE"
                try:
                    lt = x < y
                except TypeError:
                    lt = "TE"
                out.append((s, lt, x == y, x != y))
    acc = []
    for start in [0, 0.5, 2 ** 63, "s", [1], (1,)]:
        a = start
        for step in [1, 2.0, 2 ** 64, "x", [2], (3,)]:
            try:
                a += step
            except TypeError:
                pass
        acc.append(a)
    return out, acc
''',
    "item and attribute sites seeing many types, caches across class changes": '''
class G:
    def __getitem__(self, k): return ("G", k)
class A:
    k = 1
    def __init__(self): self.x = 1
    def m(self): return "A.m"
class B:
    __slots__ = ("x",)
    def __init__(self): self.x = 2.0
    def m(self): return "B.m"
class C(A):
    pass
def other(self): return "other"
def main():
    boxes = [[10, 20, 30], {0: "d0", 1: "d1", -1: "dm"}, (7, 8, 9), "xyz", G(), range(5)]
    out = []
    for rnd in range(2):
        for b in boxes:
            for k in [0, 1, -1, True]:
                try:
                    out.append(b[k])
                except (KeyError, IndexError) as e:
                    out.append(type(e).__name__)
    objs = [A(), B(), C(), B()]
    c = objs[2]
    for i in range(6):
        for o in objs:
            out.append((o.x, o.m()))
        out.append(c.k)
        if i == 1:
            A.m = other
        if i == 2:
            C.k = 5
        if i == 3:
            c.m = lambda: "instance"
            c.x = [i]
    return out
''',
    "a generator stepped by a compiled loop and by host code in turn": '''
def nums(n):
    for i in range(n):
        yield i
def pairs(seq):
    it = iter(seq)
    for a in it:
        yield a, next(it, None)
def main():
    g = nums(6)
    out = []
    for x in g:
        out.append(x)
        out.append(next(iter(g), "end"))
    h = nums(6)
    for x in h:
        if x == 1:
            for y in h:
                out.append(("inner", y))
                if y == 3:
                    break
        out.append(x)
    return out, list(pairs(nums(5)))
''',
    "special methods calling special methods, recursively": '''
class Node:
    def __init__(self, nxt): self.nxt = nxt
    def __len__(self):
        return 1 if self.nxt is None else 1 + len(self.nxt)
class Proxy:
    def __init__(self, target): self.target = target
    def __getattr__(self, name):
        if name.startswith("x"):
            raise AttributeError(name)
        return getattr(self.target, name)
class K:
    def __init__(self, v): self.v = v
    def __lt__(self, o):
        if o.v == 3: raise ValueError("no 3")
        return self.v < o.v
def main():
    n = None
    for i in range(300):
        n = Node(n)
    p = Proxy(Node(None))
    try:
        sorted([K(5), K(3), K(1)])
    except ValueError as e:
        err = str(e)
    return len(n), len(p.target), p.nxt, hasattr(p, "xq"), err
''',
    "deep recursion": '''
def depth(n):
    if n == 0:
        return 0
    return depth(n - 1) + 1
def main():
    return depth(800)
''',
}

RAISING = {
    "division by zero": "def main():\n    x = 0\n    return 5 % x\n",
    "missing key": "def main():\n    d = {'a': 1}\n    return d['b']\n",
    "index out of range": "def main():\n    xs = [1]\n    i = 5\n    return xs[i]\n",
    "missing attribute": "class A: pass\ndef main():\n    return A().missing\n",
    "bad operand types": "def main():\n    return 1 + 'a'\n",
    "host conversion": "def main():\n    return int('x1')\n",
    "custom exception with arguments": "class E(Exception): pass\ndef main():\n    raise E('boom', 3)\n",
    "raise of a class": "def main():\n    raise IndexError\n",
    "raise of a non-exception": "def main():\n    raise 5\n",
    "from a method two calls deep":
        "class A:\n    def f(self, x):\n        return self.g(x) * 2\n"
        "    def g(self, x):\n        raise RuntimeError(f'bad {x}')\ndef main():\n    return A().f(4)\n",
    "from a generator consumed by host code":
        "def g():\n    yield 1\n    raise ValueError('gen')\ndef main():\n    return list(g())\n",
    "from a generator expression under sum":
        "def main():\n    return sum(1 / (x - 2) for x in range(5))\n",
    "from a special method": "class A:\n    def __add__(self, o):\n        raise TypeError('nope')\n"
                             "def main():\n    return A() + A()\n",
    "from __init__": "class A:\n    def __init__(self, x):\n        if x < 0: raise ValueError('neg')\n"
                     "def main():\n    return A(-1)\n",
    "bare re-raise": "def main():\n    try:\n        raise KeyError('k')\n    except KeyError:\n        raise\n",
    "through finally": "def main():\n    try:\n        raise ValueError('v')\n    finally:\n        x = 1\n",
    "in a handler": "def main():\n    try:\n        raise KeyError(1)\n    except KeyError:\n"
                    "        raise ValueError('in handler')\n",
    "from a with exit": "class CM:\n    def __enter__(self): return 1\n"
                        "    def __exit__(self, *a): raise RuntimeError('exit')\n"
                        "def main():\n    with CM():\n        pass\n",
    "dict changed during iteration": "def main():\n    d = {1: 1, 2: 2}\n    for k in d:\n"
                                     "        d[k + 10] = 0\n",
    "unmatched handler": "def main():\n    try:\n        [][3]\n    except KeyError:\n        return 'no'\n",
}


EDGES = ["0", "-7", "2 ** 62", "2 ** 63", "-2 ** 63", "10 ** 20", "-0.0", "1.5", "float('nan')",
         "float('inf')", "True", "2 ** 53 + 1"]
RIGHTS = ["3", "-2", "2 ** 63", "0.5", "0.0", "0", "True"]
SMALL = ["0", "-1", "2", "3", "0.5", "True"]
OPERATORS = {"+": (EDGES, RIGHTS), "-": (EDGES, RIGHTS), "*": (EDGES, RIGHTS), "/": (EDGES, RIGHTS),
             "//": (EDGES, RIGHTS), "%": (EDGES, RIGHTS), "&": (EDGES, RIGHTS), "|": (EDGES, RIGHTS),
             "^": (EDGES, RIGHTS), "**": (["0", "-7", "3", "1.5", "-0.0", "True"], SMALL),
             "<<": (["0", "-7", "2 ** 62", "2 ** 63", "True", "1.5"], SMALL),
             ">>": (["0", "-7", "2 ** 62", "-2 ** 63", "True", "1.5"], SMALL)}


def guarded(result, setup=()):
    """Source lines that run the setup lines and append repr(result), or the
    error raised on the way, to the list r."""
    lines = ["    try:"] + ["        " + line for line in setup] + [
        "        r.append(repr(%s))" % result,
        "    except Exception as e:",
        "        r.append(type(e).__name__ + ': ' + str(e))"]
    return "".join(line + "\n" for line in lines)


def operator_source(op, lefts, rights):
    """A module whose main() applies op to each left and right value in
    each layout the fused form has for it, the operands in raw local slots:
    slot op constant, constant op slot, slot op slot, in-place on a slot
    with a constant and with a slot, and in-place on an item; each site
    first sees one left value three times, then the next."""
    funcs = []
    for j, c in enumerate(rights):
        body = guarded("x %s (%s)" % (op, c)) + guarded("(%s) %s x" % (c, op)) + guarded("x %s y" % op)
        body += guarded("z", ["z = x", "z %s= (%s)" % (op, c), "z %s= y" % op])
        body += guarded("d[0]", ["d = [x]", "d[0] %s= (%s)" % (op, c)])
        funcs.append("def k%d(x, y):\n    r = []\n%s    return r\n" % (j, body))
    calls = "zip([%s], [%s])" % (", ".join("k%d" % j for j in range(len(rights))), ", ".join(rights))
    return "".join(funcs) + (
        "def main():\n    res = []\n    for x in [%s]:\n        for rep in range(3):\n"
        "            res.append([f(x, y) for f, y in %s])\n    return res\n" % (", ".join(lefts), calls))


def comparison_source():
    """A module whose main() compares each edge value with each other in
    each layout: compare-and-branch on slot and constant (either side), on
    two slots, negated, as a value, and as a loop test."""
    funcs = []
    for j, c in enumerate(EDGES):
        for k, op in enumerate(("<", "<=", "==", "!=", ">", ">=")):
            funcs.append('''
def c%d_%d(x, y):
    r = [x %s y, (%s) %s x]
    if x %s (%s):
        r.append(1)
    if (%s) %s x:
        r.append(2)
    if not (x %s y):
        r.append(3)
    while y %s x:
        r.append(4)
        break
    return r
''' % (j, k, op, c, op, op, c, c, op, op, op))
    names = ["c%d_%d" % (j, k) for j in range(len(EDGES)) for k in range(6)]
    return "".join(funcs) + '''
def main():
    res = []
    for x in [%s]:
        for rep in range(3):
            res.append([f(x, y) for f, y in zip([%s], [%s])])
    return res
''' % (", ".join(EDGES), ", ".join(names), ", ".join("(%s)" % e for e in EDGES for _ in range(6)))


class ConstructTest(Differential, unittest.TestCase):
    def test_operators_in_every_layout_at_the_edges_of_their_types(self):
        # The typed bodies a site elects (small ints, 64-bit ints, floats)
        # and the fallback a site takes when its operands change type must
        # give what the host gives, errors included.
        for op, (lefts, rights) in OPERATORS.items():
            with self.subTest(op):
                self.assertSameAsCPython(operator_source(op, lefts, rights))
        with self.subTest("comparisons"):
            self.assertSameAsCPython(comparison_source())

    def test_each_construct_matches_cpython(self):
        for name, source in CONSTRUCTS.items():
            with self.subTest(name):
                self.assertSameAsCPython(source)

    def test_raising_snippets_raise_what_cpython_raises(self):
        for name, source in RAISING.items():
            with self.subTest(name):
                expected = outcome(lambda: pycomp.python_module(source)["main"]())
                self.assertEqual(expected[0], "raise")
                self.assertSameAsCPython(source)


class LayoutTest(unittest.TestCase):
    def codes(self, simple):
        sources = [p[1] for p in oo_programs.PROGRAMS]
        sources += [c[1] for c in oo_programs.CLIFFS] + [c[2] for c in oo_programs.CLIFFS if c[2]]
        codes = []
        for source in sources:
            compiler = pycomp.Compiler(source, simple=simple)
            compiler.run()
            codes += compiler.codes
        return codes

    def test_loops_poll_and_the_simple_form_uses_no_fused_opcodes(self):
        # A backward jump does not poll: every loop must be a loop or
        # for-each extent. The simple form must measure the generic opcodes.
        fused = {op for op in lib.OpCode
                 if op.name.startswith(("FAST_", "CALL_FAST", "CHECK_COMPARE_FAST", "ITER_NEXT_STORE",
                                        "UNPACK_FAST", "OBJECT_OPERAND_"))
                 or op.name in ("RETURN_FAST", "YIELD_FAST", "ITEM_CONST", "ITEM_FAST", "FAST2")}
        fused -= {lib.OpCode.FAST_STORE, lib.OpCode.FAST_TAKE, lib.OpCode.FAST_CLEAR}
        for simple in (True, False):
            used = set()
            for code in self.codes(simple):
                seen = set()
                for op, arg, *_ in code.soften():
                    op = lib.OpCode(op)
                    used.add(op)
                    if op is lib.OpCode.LABEL:
                        seen.add(arg)
                    elif op.style == lib.OpStyle.LABEL:
                        self.assertNotIn(arg, seen, "backward %s in %s" % (op.name, code))
                    elif op.style == lib.OpStyle.EXTRA:
                        for field, style in zip(arg, op.extra):
                            if style == lib.OpStyle.LABEL:
                                self.assertNotIn(field, seen, "backward %s in %s" % (op.name, code))
            if simple:
                self.assertEqual(sorted(op.name for op in used & fused), [])
            else:
                self.assertIn(lib.OpCode.CHECK_COMPARE_FAST, used)
                self.assertIn(lib.OpCode.CALL_FAST_ATTR, used)


class UnsupportedTest(unittest.TestCase):
    def test_constructs_outside_the_subset_are_named(self):
        cases = [
            ("import math", "Import (line 1)"),
            ("async def f(): pass", "async functions"),
            ("def f(a, /): pass", "positional-only parameters"),
            ("a, *b = [1, 2]", "starred assignment targets"),
            ("def f(g):\n    x = yield from g", "the value of yield from (line 2)"),
            ("assert True", "Assert"),
            ("del x", "Delete"),
            ("x = (y := 1)", "assignment expressions"),
            ("def f(self):\n    return super().m()", "super() outside a class"),
            ("class C(x=1): pass", "class keyword arguments other than metaclass"),
        ]
        for source, what in cases:
            with self.subTest(source):
                with self.assertRaises(NotImplementedError) as cm:
                    pycomp.compile_module(source)
                self.assertIn("pycomp does not compile " + what, str(cm.exception))


class LeakTest(LeakCheck, unittest.TestCase):
    def test_programs_run_again_and_again_leak_nothing(self):
        for name, source, _full, _quick, size in oo_programs.PROGRAMS:
            for label, simple, cache in FORMS[:2]:
                with self.subTest(name, form=label):
                    main = pycomp.compile_module(source, simple=simple, cache=cache)["main"]
                    self.assertNoLeak(lambda: lib.demand_call(main, size), repeat=100)


if __name__ == "__main__":
    unittest.main()
