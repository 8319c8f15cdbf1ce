"""One loop per construct, each a module whose `main(n)` runs the construct
n times and returns a value that tells a wrong run from a right one.
bench/pycomp.py compiles each source in every layout the construct can be
emitted in, and CPython runs the same source as its twin.

`CONSTRUCTS` lists (name, source, layouts, full size, quick size). A layout
is one of:

- "plain": functions as the compiler makes them;
- "wrapped": every def and lambda that is not a generator or an
  undecorated method passed to `demand` when made (pycomp's wrap=True);
- "qproperty": plain, with `property` in the module bound to this module's
  `property` instead of the host's (CPython keeps its own);

and each layout runs in simple and fused rows, with cache slots and without.
Sources that want a class whose type version ran out call `exhaust(C)` from
SETUP, which changes a class attribute of C more often than the host gives
versions to one class.

`LOOPS` lists (name, source, full size, quick size): arithmetic and list
loops written the way ordinary code is (several operations per statement,
mixed int and float operands, slices with computed bounds, tuple
assignment), compiled in the plain layout.
"""

SETUP = '''
def exhaust(cls):
    # the host gives a class a new version at the first lookup after each
    # change, and stops after a thousand
    for i in range(1100):
        cls.bump = i
        cls.bump
'''


def _src(body):
    return SETUP + body


# ---------------------------------------------------------------------------
# The constructs that once ran slower than the host's, then the ordinary
# constructs around them.

PROPERTY = _src('''
class C:
    def __init__(self, v):
        self._v = v

    @property
    def p(self):
        return self._v + 1


def main(n):
    c = C(3)
    t = 0
    for i in range(n):
        t += c.p
    return t
''')

HOST_PROPERTY = _src('''
operator = __import__("operator")


class C:
    def __init__(self, v):
        self._v = v

    @property
    def p(self):
        return self._v * 2


def main(n):
    get = operator.attrgetter("p")
    objs = [C(i) for i in range(100)]
    t = 0
    for _ in range(n // 100):
        t += sum(map(get, objs))
    return t
''')

SORTED_LT = _src('''
class K:
    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other.v


def main(n):
    xs = [K((i * 7919) % 1009) for i in range(200)]
    t = 0
    for _ in range(n // 200):
        ys = sorted(xs)
        t += ys[0].v + ys[-1].v + min(xs).v + max(xs).v
    return t
''')

SORTED_KEY = _src('''
def main(n):
    xs = [(i * 7919) % 1009 for i in range(200)]
    t = 0
    for _ in range(n // 200):
        ys = sorted(xs, key=lambda x: -x)
        t += ys[0]
    return t
''')

HEAPQ_LT = _src('''
heapq = __import__("heapq")


class K:
    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other.v


def main(n):
    t = 0
    for _ in range(n // 200):
        h = []
        for i in range(100):
            heapq.heappush(h, K((i * 7919) % 1009))
        while h:
            t += heapq.heappop(h).v
    return t
''')

SET_HASH = _src('''
class P:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __hash__(self):
        return self.x * 31 + self.y

    def __eq__(self, other):
        return self.x == other.x and self.y == other.y


def main(n):
    ps = [P(i % 37, i % 11) for i in range(200)]
    t = 0
    for _ in range(n // 200):
        t += len(set(ps))
        d = {}
        for p in ps:
            d[p] = 1
        t += len(d)
    return t
''')

STR_COMPARE = _src('''
TEXT = "alpha,beta;gamma,delta ,epsilon;zeta,eta" * 4


def main(n):
    t = 0
    state = "plain"
    for _ in range(n // len(TEXT)):
        for ch in TEXT:
            if ch == ",":
                t += 1
                state = "comma"
            elif ch != ";":
                if state == "plain":
                    t += 2
                state = "plain"
            else:
                state = "semi"
    return t
''')

SUPER_INIT = _src('''
class Base:
    def __init__(self, x):
        self.x = x


class Derived(Base):
    def __init__(self, x, y):
        super().__init__(x)
        self.y = y


def main(n):
    t = 0
    for i in range(n):
        d = Derived(i, 2)
        t += d.x + d.y
    return t
''')

SUPER_METHOD = _src('''
class Base:
    def m(self, x):
        return x + 1


class Derived(Base):
    def m(self, x):
        return super().m(x) * 2


def main(n):
    d = Derived()
    t = 0
    for i in range(n):
        t += d.m(i)
    return t
''')

LOCAL_LAMBDA = _src('''
def main(n):
    sq = lambda x: x * x + 1
    t = 0
    for i in range(n):
        t += sq(i)
    return t
''')

CLOSURE_CALL = _src('''
def adder(k):
    def add(x):
        return x + k
    return add


def main(n):
    f = adder(3)
    t = 0
    for i in range(n):
        t += f(i)
    return t
''')

ARGUMENT_CALL = _src('''
def twice(x):
    return x * 2


def apply(f, x):
    return f(x) + 1


def main(n):
    t = 0
    for i in range(n):
        t += apply(twice, i)
    return t
''')

LAMBDA_PER_ITERATION = _src('''
def main(n):
    cache = {0: 5, 1: 7}
    t = 0
    for i in range(n):
        t += cache.get(i & 1, lambda x: x * x)
        if i & 1 == 0:
            t += 1
    return t
''')

POLYMORPHIC = _src('''
class Task:
    def __init__(self, i):
        self.a = i
        self.b = i + 1
        self.c = i + 2
        self.d = 0
        self.e = 1
        self.f = 2
        self.g = 3

    def cost(self):
        return self.a + self.g


class Io(Task):
    def cost(self):
        return self.b + self.f


class Cpu(Task):
    def cost(self):
        return self.c * 2


class Idle(Task):
    def cost(self):
        return self.d


class Net(Io):
    pass


class Disk(Cpu):
    pass


def main(n):
    kinds = [Task, Io, Cpu, Idle, Net, Disk]
    tasks = [kinds[i % 6](i) for i in range(60)]
    t = 0
    for _ in range(n // 60):
        for k in tasks:
            t += k.cost() + k.e + k.a
    return t
''')

UNVERSIONED_CTOR = _src('''
class Shape:
    count = 0

    def __init__(self, w):
        self.w = w
        Shape.count += 1


def main(n):
    t = 0
    for i in range(n):
        t += Shape(i).w
    return t
''')

UNVERSIONED_ATTR = _src('''
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def norm1(self):
        return self.x + self.y


exhaust(Point)


def main(n):
    p = Point(1, 2)
    t = 0
    for i in range(n):
        p.x = i
        t += p.norm1() + p.y
    return t
''')

HOST_LIST_GENERATOR = _src('''
def gen(n):
    for i in range(n):
        yield i * 2


def main(n):
    t = 0
    for _ in range(n // 100):
        t += len(list(gen(100)))
    return t
''')

HOST_SUM_GENEXP = _src('''
def main(n):
    xs = list(range(100))
    t = 0
    for _ in range(n // 100):
        t += sum(x * x for x in xs)
    return t
''')

HOST_JOIN_GENEXP = _src('''
def main(n):
    words = ["ab", "cd", "ef", "gh"] * 25
    t = 0
    for _ in range(n // 100):
        t += len(",".join(w.upper() for w in words))
    return t
''')

RAISE_READ = _src('''
class Bad(Exception):
    pass


def check(i):
    if i >= 0:
        raise Bad(i)
    return i


def main(n):
    t = 0
    for i in range(n):
        try:
            check(i)
        except Bad as e:
            t += e.args[0] & 7
    return t
''')

RAISE_CATCH = _src('''
def check(i):
    if i >= 0:
        raise ValueError(i)
    return i


def main(n):
    t = 0
    for i in range(n):
        try:
            check(i)
        except ValueError:
            t += 1
    return t
''')

METHOD_CALL = _src('''
class A:
    def __init__(self):
        self.k = 3

    def m(self, x):
        return x + self.k


def main(n):
    a = A()
    t = 0
    for i in range(n):
        t += a.m(i)
    return t
''')

ATTR_READ_WRITE = _src('''
class A:
    def __init__(self):
        self.x = 0
        self.y = 1


def main(n):
    a = A()
    for i in range(n):
        a.x = a.x + a.y
        a.y = i & 3
    return a.x
''')

CONSTRUCTOR = _src('''
class V:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def main(n):
    t = 0
    for i in range(n):
        v = V(i, 1)
        t += v.x - v.y
    return t
''')

DICT_OPS = _src('''
def main(n):
    d = {}
    t = 0
    for i in range(n):
        k = i & 255
        if k in d:
            t += d.get(k, 0)
        d.setdefault(k, i)
    return t
''')

GLOBAL_READ = _src('''
SCALE = 3
OFFSET = 7


def main(n):
    t = 0
    for i in range(n):
        t += SCALE * i + OFFSET
    return t
''')

CLASS_ATTRIBUTE = _src('''
class Cfg:
    size = 4
    step = 2


def main(n):
    t = 0
    c = Cfg()
    for i in range(n):
        t += Cfg.size + c.step
    return t
''')

COMPREHENSION = _src('''
def main(n):
    xs = list(range(100))
    t = 0
    for _ in range(n // 100):
        ys = [x * 2 for x in xs if x & 1]
        t += len(ys) + ys[-1]
    return t
''')

ENUMERATE_ZIP = _src('''
def main(n):
    xs = list(range(100))
    ys = list(range(100, 200))
    t = 0
    for _ in range(n // 100):
        for i, x in enumerate(xs):
            t += i ^ x
        for a, b in zip(xs, ys):
            t += b - a
    return t
''')

ISINSTANCE = _src('''
class A:
    pass


class B(A):
    pass


def main(n):
    objs = [A(), B(), 3, "s"]
    t = 0
    for i in range(n):
        o = objs[i & 3]
        if isinstance(o, A):
            t += 1
        if isinstance(o, int):
            t += 2
    return t
''')

FORMATTING = _src('''
def main(n):
    t = 0
    for i in range(n):
        s = f"{i}:{i & 7:02d}-{'x'}"
        t += len(s)
    return t
''')

TUPLE_UNPACK = _src('''
def pair(i):
    return i, i + 1


def main(n):
    t = 0
    a, b = 0, 1
    for i in range(n):
        x, y = pair(i)
        a, b = b, a + x - y
        t += a & 15
    return t
''')

TRY_FINALLY = _src('''
def main(n):
    t = 0
    for i in range(n):
        try:
            t += i & 3
        finally:
            t += 1
    return t
''')

LAYOUTS = ("plain", "wrapped")

CONSTRUCTS = [
    ("property read", PROPERTY, ("qproperty", "wrapped"), 300000, 3000),
    ("property read from host", HOST_PROPERTY, ("qproperty", "wrapped"), 300000, 3000),
    ("sorted/min/max with __lt__", SORTED_LT, LAYOUTS, 100000, 2000),
    ("sorted with key=", SORTED_KEY, ("wrapped",), 200000, 2000),
    ("heapq with __lt__", HEAPQ_LT, LAYOUTS, 40000, 400),
    ("set/dict with __hash__/__eq__", SET_HASH, LAYOUTS, 100000, 2000),
    ("str == / != in branches", STR_COMPARE, LAYOUTS, 500000, 5000),
    ("super().__init__", SUPER_INIT, LAYOUTS, 200000, 2000),
    ("super().m(x)", SUPER_METHOD, LAYOUTS, 300000, 3000),
    ("call of a lambda in a local", LOCAL_LAMBDA, LAYOUTS, 500000, 5000),
    ("call of a closure", CLOSURE_CALL, LAYOUTS, 500000, 5000),
    ("call of an argument", ARGUMENT_CALL, LAYOUTS, 300000, 3000),
    ("lambda made per iteration", LAMBDA_PER_ITERATION, LAYOUTS, 300000, 3000),
    ("polymorphic sites", POLYMORPHIC, LAYOUTS, 120000, 1200),
    ("constructor, version ran out", UNVERSIONED_CTOR, LAYOUTS, 200000, 2000),
    ("attributes, version ran out", UNVERSIONED_ATTR, LAYOUTS, 300000, 3000),
    ("list(g()) from host", HOST_LIST_GENERATOR, LAYOUTS, 300000, 3000),
    ("sum(genexp) from host", HOST_SUM_GENEXP, LAYOUTS, 300000, 3000),
    ("join(genexp) from host", HOST_JOIN_GENEXP, LAYOUTS, 200000, 2000),
    ("raise, handler reads e", RAISE_READ, LAYOUTS, 100000, 1000),
    ("raise, handler ignores e", RAISE_CATCH, LAYOUTS, 100000, 1000),
    ("method call", METHOD_CALL, LAYOUTS, 500000, 5000),
    ("attribute read/write", ATTR_READ_WRITE, LAYOUTS, 500000, 5000),
    ("constructor", CONSTRUCTOR, LAYOUTS, 200000, 2000),
    ("dict get/in/setdefault", DICT_OPS, LAYOUTS, 500000, 5000),
    ("global read", GLOBAL_READ, LAYOUTS, 500000, 5000),
    ("class attribute", CLASS_ATTRIBUTE, LAYOUTS, 500000, 5000),
    ("list comprehension", COMPREHENSION, LAYOUTS, 500000, 5000),
    ("enumerate and zip", ENUMERATE_ZIP, LAYOUTS, 300000, 3000),
    ("isinstance", ISINSTANCE, LAYOUTS, 500000, 5000),
    ("f-string formatting", FORMATTING, LAYOUTS, 300000, 3000),
    ("tuple unpacking", TUPLE_UNPACK, LAYOUTS, 300000, 3000),
    ("try/finally", TRY_FINALLY, LAYOUTS, 500000, 5000),
]


# ---------------------------------------------------------------------------
# Loops written the way ordinary code is.

FLOAT_TREE = '''
def main(n):
    zr, zi, cr, ci = 0.25, -0.5, 0.125, 0.375
    t = 0.0
    for i in range(n):
        a = zr * zr - zi * zi + cr
        b = 2.0 * zr * zi + ci
        t += a * b
        zr = b * 0.5
        zi = a * 0.5
    return t
'''

MIXED_OPERANDS = '''
def main(n):
    s = 0.0
    width = 640
    x = 0.0
    for k in range(n):
        s += 1.0 / (2 * k + 1)
        x = 3.0 * k / width - x * 0.5
    return 4 * s + x
'''

SLICE_BOUNDS = '''
def main(n):
    a = list(range(32))
    t = 0
    for i in range(n):
        k = i & 31
        b = a[:k]
        t += len(b)
        perm = a[k:] + b
        perm[:k + 1] = perm[k::-1]
        t += perm[0]
    return t
'''

COMPUTED_INDEX = '''
def main(n):
    perm1 = list(range(16))
    t = 0
    for j in range(n // 15):
        first = perm1[0]
        i = 0
        while i < 15:
            perm1[i] = perm1[i + 1]
            i += 1
        perm1[15] = first
        t += perm1[j & 15]
    return t
'''

MANDELBROT = '''
def main(size):
    count = 0
    for y in range(size):
        ci = 2.0 * y / size - 1.0
        for x in range(size):
            cr = 2.0 * x / size - 1.5
            zr = 0.0
            zi = 0.0
            i = 0
            while i < 50 and zr * zr + zi * zi < 4.0:
                zr, zi = zr * zr - zi * zi + cr, 2.0 * zr * zi + ci
                i += 1
            count += i
    return count
'''

NBODY_LISTS = '''
def main(steps):
    pos = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.5], [0.0, 1.5, 0.0], [2.0, 0.5, 1.0]]
    vel = [[0.0, 0.1, 0.0], [0.0, -0.1, 0.2], [0.1, 0.0, 0.0], [0.0, 0.0, -0.1]]
    mass = [10.0, 1.0, 0.5, 0.25]
    dt = 0.01
    n = len(pos)
    for _ in range(steps):
        for i in range(n):
            pi = pos[i]
            vi = vel[i]
            for j in range(i + 1, n):
                pj = pos[j]
                dx = pi[0] - pj[0]
                dy = pi[1] - pj[1]
                dz = pi[2] - pj[2]
                d2 = dx * dx + dy * dy + dz * dz + 0.01
                mag = dt / (d2 * d2 ** 0.5)
                mi = mass[i] * mag
                mj = mass[j] * mag
                vj = vel[j]
                vi[0] -= dx * mj
                vi[1] -= dy * mj
                vi[2] -= dz * mj
                vj[0] += dx * mi
                vj[1] += dy * mi
                vj[2] += dz * mi
        for i in range(n):
            p = pos[i]
            v = vel[i]
            p[0] += dt * v[0]
            p[1] += dt * v[1]
            p[2] += dt * v[2]
    return round(sum(p[0] + p[1] + p[2] for p in pos), 9)
'''

LEIBNIZ = '''
def main(n):
    s = 0.0
    sign = 1
    for k in range(n):
        s += sign / (2 * k + 1)
        sign = -sign
    return 4 * s
'''

WALLIS = '''
def main(n):
    p = 1.0
    for k in range(1, n):
        four = 4 * k * k
        p *= four / (four - 1)
    return 2 * p
'''

SPRING_CHAIN = '''
def main(steps):
    n = 16
    x = [float(i) for i in range(n)]
    v = [0.0] * n
    x[n - 1] += 0.5
    k, dt, damp = 4.0, 0.01, 0.999
    for _ in range(steps):
        for i in range(1, n - 1):
            f = k * (x[i - 1] - 2 * x[i] + x[i + 1])
            v[i] = (v[i] + f * dt) * damp
        for i in range(1, n - 1):
            x[i] += v[i] * dt
    return round(sum(x), 9)
'''

PANCAKES = '''
def fannkuch(n):
    perm1 = list(range(n))
    count = [0] * n
    max_flips = 0
    checksum = 0
    r = n
    nperm = 0
    while True:
        while r != 1:
            count[r - 1] = r
            r -= 1
        perm = perm1[:]
        flips = 0
        k = perm[0]
        while k:
            perm[:k + 1] = perm[k::-1]
            flips += 1
            k = perm[0]
        if flips > max_flips:
            max_flips = flips
        checksum += flips if nperm % 2 == 0 else -flips
        while True:
            if r == n:
                return max_flips, checksum
            first = perm1[0]
            i = 0
            while i < r:
                perm1[i] = perm1[i + 1]
                i += 1
            perm1[r] = first
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        nperm += 1


def main(n):
    return fannkuch(n)
'''

LOOPS = [
    ("float expression trees", FLOAT_TREE, 1000000, 10000),
    ("mixed int and float", MIXED_OPERANDS, 1000000, 10000),
    ("slices, computed bounds", SLICE_BOUNDS, 300000, 3000),
    ("computed index", COMPUTED_INDEX, 1500000, 15000),
    ("mandelbrot", MANDELBROT, 200, 20),
    ("n-body over lists", NBODY_LISTS, 40000, 400),
    ("leibniz series", LEIBNIZ, 1000000, 10000),
    ("wallis product", WALLIS, 1000000, 10000),
    ("spring chain", SPRING_CHAIN, 20000, 200),
    ("pancake flipping", PANCAKES, 8, 6),
]
