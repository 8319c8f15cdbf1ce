"""Programs written the way people write Python: classes and methods,
operators on their own types, closures with default arguments, exceptions
and generators handed to host code. Each is the source of a module whose
`main` takes a size; bench/pycomp.py compiles it into rows, and CPython runs
the same source as its twin.

`PROGRAMS` lists (name, source, full size, quick size, test size); each
program builds its own data inside `main`, so every run starts from the
same state, and returns a value that tells a wrong run from a right one.
"""

SCHEDULER = '''
class Task:
    def __init__(self, tid, prio, work):
        self.tid = tid
        self.prio = prio
        self.work = work
        self.done = 0

    def __lt__(self, other):
        if self.prio != other.prio:
            return self.prio < other.prio
        return self.tid < other.tid

    def step(self, quantum):
        take = quantum if self.work > quantum else self.work
        self.work -= take
        self.done += take
        return take

    def finished(self):
        return self.work == 0


class Heap:
    def __init__(self):
        self.items = []

    def __len__(self):
        return len(self.items)

    def push(self, x):
        items = self.items
        items.append(x)
        i = len(items) - 1
        while i > 0:
            p = (i - 1) // 2
            if items[i] < items[p]:
                items[i], items[p] = items[p], items[i]
                i = p
            else:
                break

    def pop(self):
        items = self.items
        top = items[0]
        last = items.pop()
        if items:
            items[0] = last
            n = len(items)
            i = 0
            while True:
                left = 2 * i + 1
                if left >= n:
                    break
                right = left + 1
                child = right if right < n and items[right] < items[left] else left
                if items[child] < items[i]:
                    items[child], items[i] = items[i], items[child]
                    i = child
                else:
                    break
        return top


class Scheduler:
    def __init__(self, quantum):
        self.quantum = quantum
        self.queue = Heap()
        self.clock = 0
        self.log = []

    def submit(self, task):
        self.queue.push(task)

    def run(self):
        while len(self.queue):
            task = self.queue.pop()
            self.clock += task.step(self.quantum)
            if task.finished():
                self.log.append((task.tid, self.clock))
            else:
                task.prio += 1
                self.queue.push(task)
        return self.log


def main(n):
    s = Scheduler(3)
    for i in range(n):
        s.submit(Task(i, (i * 7) % 5, 1 + (i * 13) % 11))
    log = s.run()
    return len(log), s.clock, log[:4], sum(tid * clock for tid, clock in log) % 1000003
'''

NBODY = '''
class Vec:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def __add__(self, o):
        return Vec(self.x + o.x, self.y + o.y, self.z + o.z)

    def __sub__(self, o):
        return Vec(self.x - o.x, self.y - o.y, self.z - o.z)

    def __mul__(self, k):
        return Vec(self.x * k, self.y * k, self.z * k)

    def dot(self, o):
        return self.x * o.x + self.y * o.y + self.z * o.z


class Body:
    def __init__(self, pos, vel, mass):
        self.pos = pos
        self.vel = vel
        self.mass = mass

    def energy(self):
        return 0.5 * self.mass * self.vel.dot(self.vel)


def system():
    bodies = []
    for i in range(5):
        pos = Vec(float(i), float(i * i % 3), 0.5 * i)
        vel = Vec(0.1 * i, -0.05 * i, 0.02)
        bodies.append(Body(pos, vel, 1.0 + 0.25 * i))
    return bodies


def main(steps):
    bodies = system()
    n = len(bodies)
    dt = 0.01
    for s in range(steps):
        for i in range(n):
            bi = bodies[i]
            for j in range(i + 1, n):
                bj = bodies[j]
                d = bi.pos - bj.pos
                d2 = d.dot(d) + 0.01
                mag = dt / (d2 * d2 ** 0.5)
                bi.vel = bi.vel - d * (bj.mass * mag)
                bj.vel = bj.vel + d * (bi.mass * mag)
        for b in bodies:
            b.pos = b.pos + b.vel * dt
    return sum(b.energy() for b in bodies), bodies[0].pos.x
'''

PARSER = '''
class ParseError(Exception):
    def __init__(self, message, pos):
        super().__init__(message)
        self.pos = pos


class Token:
    def __init__(self, kind, text, pos):
        self.kind = kind
        self.text = text
        self.pos = pos


OPERATORS = "+-*/%^(),"


def tokenize(src):
    tokens = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if c == " ":
            i += 1
        elif c.isdigit():
            j = i
            while j < n and src[j].isdigit():
                j += 1
            tokens.append(Token("num", src[i:j], i))
            i = j
        elif c.isalpha():
            j = i
            while j < n and src[j].isalnum():
                j += 1
            tokens.append(Token("name", src[i:j], i))
            i = j
        elif c in OPERATORS:
            tokens.append(Token("op", c, i))
            i += 1
        else:
            raise ParseError(f"unexpected character {c!r}", i)
    tokens.append(Token("end", "", n))
    return tokens


class Parser:
    def __init__(self, tokens, env):
        self.tokens = tokens
        self.i = 0
        self.env = env

    def peek(self):
        return self.tokens[self.i]

    def take(self):
        t = self.tokens[self.i]
        self.i += 1
        return t

    def expect(self, text):
        t = self.take()
        if t.text != text:
            raise ParseError(f"expected {text!r}, got {t.text!r}", t.pos)
        return t

    def expr(self):
        value = self.term()
        while self.peek().text in ("+", "-"):
            op = self.take().text
            right = self.term()
            value = value + right if op == "+" else value - right
        return value

    def term(self):
        value = self.factor()
        while self.peek().text in ("*", "/", "%"):
            op = self.take()
            right = self.factor()
            if op.text == "*":
                value = value * right
            elif right == 0:
                raise ParseError("division by zero", op.pos)
            elif op.text == "/":
                value = value // right
            else:
                value = value % right
        return value

    def factor(self):
        if self.peek().text == "-":
            self.take()
            return -self.factor()
        base = self.atom()
        if self.peek().text == "^":
            self.take()
            return base ** self.factor()
        return base

    def atom(self):
        t = self.take()
        if t.kind == "num":
            return int(t.text)
        if t.kind == "name":
            if self.peek().text == "(":
                self.take()
                args = [self.expr()]
                while self.peek().text == ",":
                    self.take()
                    args.append(self.expr())
                self.expect(")")
                return self.call(t, args)
            try:
                return self.env[t.text]
            except KeyError:
                raise ParseError(f"unknown name {t.text}", t.pos) from None
        if t.text == "(":
            value = self.expr()
            self.expect(")")
            return value
        raise ParseError(f"unexpected {t.kind} {t.text!r}", t.pos)

    def call(self, t, args):
        if t.text == "max":
            return max(args)
        if t.text == "min":
            return min(args)
        if t.text == "abs" and len(args) == 1:
            return abs(args[0])
        raise ParseError(f"unknown function {t.text}", t.pos)


def evaluate(src, env):
    parser = Parser(tokenize(src), env)
    value = parser.expr()
    end = parser.peek()
    if end.kind != "end":
        raise ParseError("trailing input", end.pos)
    return value


SOURCES = ["1 + 2 * 3", "(x + y) * (x - y)", "2 ^ 3 ^ 2 % 1000", "max(x, y, 7) - min(3, y)",
           "-(4 - x) * abs(0 - y)", "100 / (y - 5)", "x + * 3", "unknown + 1", "(1 + 2",
           "3 $ 4", "foo(1)", "10 % 0", "x y", "((x))*((y))+12/4"]


def main(n):
    env = {"x": 7, "y": 5}
    ok = errors = total = positions = 0
    for k in range(n):
        env["x"] = k % 13
        for src in SOURCES:
            try:
                total += evaluate(src, env)
                ok += 1
            except ParseError as e:
                errors += 1
                positions += e.pos
    return ok, errors, total, positions
'''

CLOSURES = '''
def make_counter(start=0):
    count = start

    def inc(step=1):
        nonlocal count
        count += step
        return count
    return inc


def compose(*fs):
    def run(x):
        for f in reversed(fs):
            x = f(x)
        return x
    return run


def curry_add(a):
    return lambda b: lambda c: a + b + c


def memo(f):
    table = {}

    def call(x):
        if x not in table:
            table[x] = f(x)
        return table[x]
    return call


def main(n):
    adders = [lambda x, k=k: x + k for k in range(10)]
    scalers = [lambda x, k=k: x * k % 1009 for k in range(1, 6)]
    pipeline = compose(*(adders[:3] + scalers[:2]))
    counter = make_counter(10)
    square = memo(lambda x: x * x)
    total = 0
    for i in range(n):
        total += pipeline(i)
        counter(i % 3)
        total += curry_add(i)(1)(2)
        f = adders[i % 10]
        total += f(total % 7) + square(i % 50)
    return total, counter(0)
'''

PIPELINE = '''
def numbers(n):
    i = 0
    while i < n:
        yield i
        i += 1


def squares(xs):
    for x in xs:
        yield x * x


def evens(xs):
    for x in xs:
        if x % 2 == 0:
            yield x


def take(xs, k):
    for x in xs:
        if k <= 0:
            return
        k -= 1
        yield x


def words(n):
    for i in range(n):
        yield "w" + str(i % 17)


def pairs(xs):
    prev = None
    for x in xs:
        if prev is not None:
            yield prev, x
        prev = x


def main(n):
    a = sum(evens(squares(numbers(n))))
    b = list(take(squares(numbers(n)), 50))
    c = "".join(w[-1] for w in words(n // 4))
    d = max(x % 1000 for x in squares(numbers(n // 2)))
    e = sum(p * q for p, q in pairs(numbers(n // 4)))
    return a, len(b), b[-1], len(c), c[:20], d, e
'''

SERIALIZER = '''
def make_data(depth, width, seed):
    if depth == 0:
        r = seed % 5
        if r == 0:
            return seed
        if r == 1:
            return f"s{seed}\\"q"
        if r == 2:
            return seed * 0.5
        if r == 3:
            return seed % 3 == 0
        return None
    if seed % 2:
        return [make_data(depth - 1, width, seed * 31 + i) for i in range(width)]
    return {f"k{i}": make_data(depth - 1, width, seed * 17 + i) for i in range(width)}


class Serializer:
    def __init__(self):
        self.out = []

    def value(self, v):
        out = self.out
        if v is None:
            out.append("null")
        elif v is True:
            out.append("true")
        elif v is False:
            out.append("false")
        elif isinstance(v, (int, float)):
            out.append(repr(v))
        elif isinstance(v, str):
            self.string(v)
        elif isinstance(v, list):
            out.append("[")
            first = True
            for item in v:
                if not first:
                    out.append(", ")
                first = False
                self.value(item)
            out.append("]")
        elif isinstance(v, dict):
            out.append("{")
            first = True
            for key in sorted(v):
                if not first:
                    out.append(", ")
                first = False
                self.string(key)
                out.append(": ")
                self.value(v[key])
            out.append("}")
        else:
            raise TypeError(f"cannot serialize {type(v).__name__}")

    def string(self, s):
        self.out.append('"' + s.replace("\\\\", "\\\\\\\\").replace('"', '\\\\"') + '"')


def dumps(v):
    s = Serializer()
    s.value(v)
    return "".join(s.out)


def main(n):
    data = make_data(5, 4, 7)
    total = 0
    text = ""
    for i in range(n):
        text = dumps(data)
        total += len(text)
    try:
        dumps([1, {"a": (2, 3)}])
    except TypeError as e:
        bad = str(e)
    return total, text[:48], sum(ord(c) for c in text) % 65521, bad
'''

LOOKUP = '''
class Cache:
    def __init__(self, backing):
        self.data = {}
        self.backing = backing
        self.misses = 0

    def get(self, key):
        try:
            return self.data[key]
        except KeyError:
            self.misses += 1
            value = self.backing(key)
            self.data[key] = value
            return value


def main(n):
    table = {i: i * 3 for i in range(0, 1000, 2)}
    found = missing = 0
    for i in range(n):
        k = (i * 7919) % 1000
        try:
            found += table[k]
        except KeyError:
            missing += 1
    cache = Cache(lambda k: k * k)
    s = 0
    for i in range(n // 4):
        s += cache.get(i % 97)
    return found, missing, cache.misses, s
'''

PROGRAMS = [
    # name, source, full size, quick size, test size
    ("task scheduler", SCHEDULER, 6000, 600, 40),
    ("n-body, Vec class", NBODY, 6000, 600, 5),
    ("expression parser", PARSER, 1000, 100, 2),
    ("closures and lambdas", CLOSURES, 100000, 10000, 60),
    ("generator pipeline", PIPELINE, 400000, 40000, 300),
    ("recursive serializer", SERIALIZER, 200, 20, 1),
    ("KeyError lookup loop", LOOKUP, 300000, 30000, 400),
]


# The cliff rows: one operation in a loop of n passes, compiled (fused rows,
# cache slots) and timed against the same source under CPython; a row with
# a second source also times that source compiled, the same work done the
# way that has no cliff.

NUMBER = '''
class Num:
    def __init__(self, v):
        self.v = v

    def __add__(self, o):
        return self.v + o.v

    def __eq__(self, o):
        return self.v == o.v

    def __lt__(self, o):
        return self.v < o.v

    def __getitem__(self, i):
        return self.v + i

    def add(self, o):
        return self.v + o.v

    def eq(self, o):
        return self.v == o.v

    def lt(self, o):
        return self.v < o.v

    def get(self, i):
        return self.v + i
'''


def _operator_loop(expr):
    """A main that folds expr (over a, b and i) into a count n times."""
    return NUMBER + '''

def main(n):
    a = Num(1)
    b = Num(2)
    s = 0
    for i in range(n):
        if %s:
            s += 1
    return s
''' % expr


CONSTRUCT = '''
class Point:
    def __init__(self, x):
        self.x = x


def main(n):
    p = None
    for i in range(n):
        p = Point(i)
    return p.x
'''

DEFAULTED = '''
def f(a, b=1):
    return a + b


def main(n):
    s = 0
    for i in range(n):
        s += f(%s)
    return s
'''

GENERATOR = '''
def gen(n):
    i = 0
    while i < n:
        yield i
        i += 1


def letters(n):
    i = 0
    while i < n:
        yield "ab"[i & 1]
        i += 1


def main(n):
    return %s
'''

MODULE_CALLS = '''
def add(a, b):
    return a + b


def main(n):
    s = 0
    for i in range(n):
        s = add(s, i)
    return s
'''

APPEND = '''
def main(n):
    out = []
    for i in range(n):
        out.append(i)
    return len(out)
'''

CLIFFS = [
    # name, source, the source run here for the second ratio (or None)
    ("C(i), compiled __init__", CONSTRUCT, None),
    ("a + b, compiled __add__", _operator_loop("a + b"), _operator_loop("a.add(b)")),
    ("a == b, compiled __eq__", _operator_loop("a == b"), _operator_loop("a.eq(b)")),
    ("a < b, compiled __lt__", _operator_loop("a < b"), _operator_loop("a.lt(b)")),
    ("a[i], compiled __getitem__", _operator_loop("a[i]"), _operator_loop("a.get(i)")),
    ("f(i) of f(a, b=1)", DEFAULTED % "i", DEFAULTED % "i, 1"),
    ("sum(g) of a compiled gen", GENERATOR % "sum(gen(n))", None),
    ("list(g) of a compiled gen", GENERATOR % "len(list(gen(n)))", None),
    ('"".join(g) of a compiled gen', GENERATOR % 'len("".join(letters(n)))', None),
    ("zip(g, h) of compiled gens", GENERATOR % "len(list(zip(gen(n), gen(n))))", None),
    ("module-level function calls", MODULE_CALLS, None),
    ("builtin method out.append(x)", APPEND, None),
]

# An error raised `depth` frames down and caught at the top, `n` times: the
# frames are plain calls, compiled __add__ methods reached through +, or
# compiled __init__ methods reached through class calls. Each way, a raise
# costs in proportion to the frames it crosses.
DEEP_RAISE = '''
class Deep(Exception):
    pass


def down(k):
    if k == 0:
        raise Deep(k)
    return down(k - 1)


class V:
    def __init__(self, k):
        self.k = k

    def __add__(self, other):
        if self.k == 0:
            raise Deep(0)
        return V(self.k - 1) + other


class Node:
    def __init__(self, k):
        if k == 0:
            raise Deep(k)
        self.child = Node(k - 1)


def main(n, way, depth):
    caught = 0
    for i in range(n):
        try:
            if way == "calls":
                down(depth)
            elif way == "__add__":
                V(depth) + 1
            else:
                Node(depth)
        except Deep:
            caught += 1
    return caught
'''

DEEP_RAISE_WAYS = ("calls", "__add__", "__init__")
