"""The ordinary programs and the generic-opcode loops of the benchmark: each a
plain Python function and the same algorithm as a `rows.Program`, compiled
into simple rows (generic opcodes) and fused rows by bench/rows.py.

`ordinary(scale)` and `generic(scale)` give (name, Program, bindings, Python
function, Python arguments) entries; `scale` is 1 for the full run and small
for a quick one. Programs that mutate their data build it inside the run (a
call of a maker in the bindings), so every run starts from the same state.
"""

import qelvani.lib as lib

from rows import (Attr, Bin, Break, Call, Cmp, Do, Fmt, For, If, Inc, IncAttr, IncItem, Item,
                  Join, K, L, Meth, Program, Return, Set, SetAttr, SetItem, While)

Op = lib.Operand
C = lib.Compare
ADD, SUB, MUL, DIV, MOD = Op.ADD, Op.SUBTRACT, Op.MULTIPLY, Op.TRUE_DIVIDE, Op.MODULO


# ---------------------------------------------------------------------------
# Ordinary programs

def sieve_py(n):
    flags = [True] * (n + 1)
    count = 0
    i = 2
    while i <= n:
        if flags[i]:
            count += 1
            j = i * i
            while j <= n:
                flags[j] = False
                j += i
        i += 1
    return count


SIEVE = Program(("n", "flags", "count", "i", "j", "m"), [
    Set("m", Bin(ADD, L("n"), K(1))),
    Set("flags", Bin(MUL, K([True]), L("m"))),
    Set("count", K(0)),
    Set("i", K(2)),
    While(Cmp(C.LE, L("i"), L("n")), [
        If(Item(L("flags"), L("i")), [
            Inc("count", ADD, K(1)),
            Set("j", Bin(MUL, L("i"), L("i"))),
            While(Cmp(C.LE, L("j"), L("n")), [
                SetItem(L("flags"), L("j"), K(False)),
                Inc("j", ADD, L("i")),
            ]),
        ]),
        Inc("i", ADD, K(1)),
    ]),
    Return(L("count")),
])


def bubble_py(data):
    xs = list(data)
    n = len(xs)
    i = 0
    while i < n:
        j = 0
        m = n - 1 - i
        while j < m:
            k = j + 1
            if xs[j] > xs[k]:
                t = xs[j]
                xs[j] = xs[k]
                xs[k] = t
            j += 1
        i += 1
    return xs


BUBBLE = Program(("data", "xs", "n", "i", "j", "m", "k", "t"), [
    Set("xs", Call(K(list), L("data"))),
    Set("n", Call(K(len), L("xs"))),
    For("i", K(0), L("n"), [
        Set("m", Bin(SUB, Bin(SUB, L("n"), K(1)), L("i"))),
        For("j", K(0), L("m"), [
            Set("k", Bin(ADD, L("j"), K(1))),
            If(Cmp(C.GT, Item(L("xs"), L("j")), Item(L("xs"), L("k"))), [
                Set("t", Item(L("xs"), L("j"))),
                SetItem(L("xs"), L("j"), Item(L("xs"), L("k"))),
                SetItem(L("xs"), L("k"), L("t")),
            ]),
        ]),
    ]),
    Return(L("xs")),
])


def matmul_py(a, b, n):
    c = []
    i = 0
    while i < n:
        ai = a[i]
        row = [0.0] * n
        j = 0
        while j < n:
            s = 0.0
            k = 0
            while k < n:
                s += ai[k] * b[k][j]
                k += 1
            row[j] = s
            j += 1
        c.append(row)
        i += 1
    return c


MATMUL = Program(("a", "b", "n", "c", "i", "ai", "row", "j", "s", "k"), [
    Set("c", Call(K(list))),
    For("i", K(0), L("n"), [
        Set("ai", Item(L("a"), L("i"))),
        Set("row", Bin(MUL, K([0.0]), L("n"))),
        For("j", K(0), L("n"), [
            Set("s", K(0.0)),
            For("k", K(0), L("n"), [
                Inc("s", ADD, Bin(MUL, Item(L("ai"), L("k")), Item(Item(L("b"), L("k")), L("j")))),
            ]),
            SetItem(L("row"), L("j"), L("s")),
        ]),
        Do(Meth(L("c"), "append", L("row"))),
    ]),
    Return(L("c")),
])


def mandel_py(w, h, limit):
    total = 0
    y = 0
    while y < h:
        ci = y * 2.0 / h - 1.0
        x = 0
        while x < w:
            cr = x * 3.0 / w - 2.0
            zr = 0.0
            zi = 0.0
            k = 0
            while k < limit:
                zr2 = zr * zr
                zi2 = zi * zi
                if zr2 + zi2 > 4.0:
                    break
                zi = 2.0 * zr * zi + ci
                zr = zr2 - zi2 + cr
                k += 1
            total += k
            x += 1
        y += 1
    return total


MANDEL = Program(("w", "h", "limit", "total", "y", "ci", "x", "cr", "zr", "zi", "k", "zr2", "zi2"), [
    Set("total", K(0)),
    For("y", K(0), L("h"), [
        Set("ci", Bin(SUB, Bin(DIV, Bin(MUL, L("y"), K(2.0)), L("h")), K(1.0))),
        For("x", K(0), L("w"), [
            Set("cr", Bin(SUB, Bin(DIV, Bin(MUL, L("x"), K(3.0)), L("w")), K(2.0))),
            Set("zr", K(0.0)),
            Set("zi", K(0.0)),
            Set("k", K(0)),
            While(Cmp(C.LT, L("k"), L("limit")), [
                Set("zr2", Bin(MUL, L("zr"), L("zr"))),
                Set("zi2", Bin(MUL, L("zi"), L("zi"))),
                If(Cmp(C.GT, Bin(ADD, L("zr2"), L("zi2")), K(4.0)), [Break()]),
                Set("zi", Bin(ADD, Bin(MUL, Bin(MUL, K(2.0), L("zr")), L("zi")), L("ci"))),
                Set("zr", Bin(ADD, Bin(SUB, L("zr2"), L("zi2")), L("cr"))),
                Inc("k", ADD, K(1)),
            ]),
            Inc("total", ADD, L("k")),
        ]),
    ]),
    Return(L("total")),
])


class Body:
    def __init__(self, x, y, vx, vy, m):
        self.x, self.y, self.vx, self.vy, self.m = x, y, vx, vy, m


class SlotBody:
    __slots__ = ("x", "y", "vx", "vy", "m")

    def __init__(self, x, y, vx, vy, m):
        self.x, self.y, self.vx, self.vy, self.m = x, y, vx, vy, m


def bodies_of(cls):
    """A maker of eight bodies of the class, the same each call."""
    return lambda: [cls(float(i), float(i * i % 5), 0.1 * i, -0.05 * i, 1.0 + 0.25 * i) for i in range(8)]


def nbody_py(make, steps, dt):
    bodies = make()
    n = len(bodies)
    s = 0
    while s < steps:
        i = 0
        while i < n:
            a = bodies[i]
            j = i + 1
            while j < n:
                b = bodies[j]
                dx = a.x - b.x
                dy = a.y - b.y
                d2 = dx * dx + dy * dy + 0.01
                mag = dt / (d2 * d2)
                a.vx -= dx * b.m * mag
                a.vy -= dy * b.m * mag
                b.vx += dx * a.m * mag
                b.vy += dy * a.m * mag
                j += 1
            i += 1
        i = 0
        while i < n:
            a = bodies[i]
            a.x += dt * a.vx
            a.y += dt * a.vy
            i += 1
        s += 1
    e = 0.0
    i = 0
    while i < n:
        a = bodies[i]
        e += a.x + a.y
        i += 1
    return e


def _scaled(o, name, other):
    # name * other.m * mag, the momentum term of one pair
    return Bin(MUL, Bin(MUL, L(name), Attr(L(other), "m")), L("mag"))


NBODY = Program(("make", "steps", "dt", "bodies", "n", "s", "i", "a", "j", "b", "dx", "dy", "d2",
                 "mag", "e"), [
    Set("bodies", Call(L("make"))),
    Set("n", Call(K(len), L("bodies"))),
    For("s", K(0), L("steps"), [
        For("i", K(0), L("n"), [
            Set("a", Item(L("bodies"), L("i"))),
            For("j", Bin(ADD, L("i"), K(1)), L("n"), [
                Set("b", Item(L("bodies"), L("j"))),
                Set("dx", Bin(SUB, Attr(L("a"), "x"), Attr(L("b"), "x"))),
                Set("dy", Bin(SUB, Attr(L("a"), "y"), Attr(L("b"), "y"))),
                Set("d2", Bin(ADD, Bin(ADD, Bin(MUL, L("dx"), L("dx")), Bin(MUL, L("dy"), L("dy"))),
                              K(0.01))),
                Set("mag", Bin(DIV, L("dt"), Bin(MUL, L("d2"), L("d2")))),
                IncAttr(L("a"), "vx", SUB, _scaled("a", "dx", "b")),
                IncAttr(L("a"), "vy", SUB, _scaled("a", "dy", "b")),
                IncAttr(L("b"), "vx", ADD, _scaled("b", "dx", "a")),
                IncAttr(L("b"), "vy", ADD, _scaled("b", "dy", "a")),
            ]),
        ]),
        For("i", K(0), L("n"), [
            Set("a", Item(L("bodies"), L("i"))),
            IncAttr(L("a"), "x", ADD, Bin(MUL, L("dt"), Attr(L("a"), "vx"))),
            IncAttr(L("a"), "y", ADD, Bin(MUL, L("dt"), Attr(L("a"), "vy"))),
        ]),
    ]),
    Set("e", K(0.0)),
    For("i", K(0), L("n"), [
        Set("a", Item(L("bodies"), L("i"))),
        Inc("e", ADD, Bin(ADD, Attr(L("a"), "x"), Attr(L("a"), "y"))),
    ]),
    Return(L("e")),
])


def words_of(count):
    """count words over a vocabulary of 500, in a fixed pseudo-random order."""
    vocab = ["w%d" % i for i in range(500)]
    return [vocab[(i * 7919) % 500] for i in range(count)]


def histogram_py(words):
    d = {}
    n = len(words)
    i = 0
    while i < n:
        w = words[i]
        if w in d:
            d[w] += 1
        else:
            d[w] = 1
        i += 1
    return d


HISTOGRAM = Program(("words", "d", "n", "i", "w"), [
    Set("d", Call(K(dict))),
    Set("n", Call(K(len), L("words"))),
    For("i", K(0), L("n"), [
        Set("w", Item(L("words"), L("i"))),
        If(Cmp(C.IN, L("w"), L("d")),
           [IncItem(L("d"), L("w"), ADD, K(1))],
           [SetItem(L("d"), L("w"), K(1))]),
    ]),
    Return(L("d")),
])


def concat_py(words):
    s = ""
    n = len(words)
    i = 0
    while i < n:
        w = words[i]
        s += w
        i += 1
    return s


CONCAT = Program(("words", "s", "n", "i", "w"), [
    Set("s", K("")),
    Set("n", Call(K(len), L("words"))),
    For("i", K(0), L("n"), [
        Set("w", Item(L("words"), L("i"))),
        Inc("s", ADD, L("w")),
    ]),
    Return(L("s")),
])


def table_of(count):
    return [("item%d" % i, i % 97, (i % 13) * 1.25 + 0.5) for i in range(count)]


def table_py(rows):
    out = []
    n = len(rows)
    i = 0
    while i < n:
        r = rows[i]
        name = r[0]
        qty = r[1]
        price = r[2]
        total = qty * price
        out.append(f"{name:<12}|{qty:>6d}|{price:>10.2f}|{total:>12.2f}\n")
        i += 1
    return "".join(out)


TABLE = Program(("rows", "out", "n", "i", "r", "name", "qty", "price", "total"), [
    Set("out", Call(K(list))),
    Set("n", Call(K(len), L("rows"))),
    For("i", K(0), L("n"), [
        Set("r", Item(L("rows"), L("i"))),
        Set("name", Item(L("r"), K(0))),
        Set("qty", Item(L("r"), K(1))),
        Set("price", Item(L("r"), K(2))),
        Set("total", Bin(MUL, L("qty"), L("price"))),
        Do(Meth(L("out"), "append",
                Join(Fmt(L("name"), "<12"), K("|"), Fmt(L("qty"), ">6d"), K("|"),
                     Fmt(L("price"), ">10.2f"), K("|"), Fmt(L("total"), ">12.2f"), K("\n")))),
    ]),
    Return(Meth(K(""), "join", L("out"))),
])


def ordinary(scale=1):
    """The ordinary programs: (name, program, bindings, Python function,
    Python arguments) each; the bindings name the program's arguments."""
    def at(x):
        return max(2, int(x * scale))
    sieve_n = at(300000)
    data = [(i * 7919) % 1009 for i in range(at(400))]
    side = at(60)
    a = [[float((i * j) % 7) for j in range(side)] for i in range(side)]
    b = [[float((i + 2 * j) % 5) for j in range(side)] for i in range(side)]
    mw, mh = at(60), at(40)
    steps = at(3000)
    hist = words_of(at(300000))
    table = table_of(at(15000))
    w10, w50 = words_of(10000), words_of(50000)
    return [
        ("sieve", SIEVE, {"n": sieve_n}, sieve_py, (sieve_n,)),
        ("bubble sort", BUBBLE, {"data": data}, bubble_py, (data,)),
        ("matrix multiply", MATMUL, {"a": a, "b": b, "n": side}, matmul_py, (a, b, side)),
        ("mandelbrot", MANDEL, {"w": mw, "h": mh, "limit": 50}, mandel_py, (mw, mh, 50)),
        ("n-body, plain class", NBODY, {"make": bodies_of(Body), "steps": steps, "dt": 0.01},
         nbody_py, (bodies_of(Body), steps, 0.01)),
        ("n-body, __slots__ class", NBODY, {"make": bodies_of(SlotBody), "steps": steps, "dt": 0.01},
         nbody_py, (bodies_of(SlotBody), steps, 0.01)),
        ("word histogram", HISTOGRAM, {"words": hist}, histogram_py, (hist,)),
        ("s += w, 10k words", CONCAT, {"words": w10}, concat_py, (w10,)),
        ("s += w, 50k words", CONCAT, {"words": w50}, concat_py, (w50,)),
        ("f-string table", TABLE, {"rows": table}, table_py, (table,)),
    ]


# ---------------------------------------------------------------------------
# Generic-opcode loops

def count_py(n):
    i = 0
    while i < n:
        i += 1
    return i


COUNT = Program(("n", "i"), [Set("i", K(0)), While(Cmp(C.LT, L("i"), L("n")), [Inc("i", ADD, K(1))]),
                             Return(L("i"))])


def int_sum_py(n):
    s = 0
    i = 0
    while i < n:
        s += i
        i += 1
    return s


INT_SUM = Program(("n", "s", "i"), [Set("s", K(0)), For("i", K(0), L("n"), [Inc("s", ADD, L("i"))]),
                                    Return(L("s"))])


def float_sum_py(n):
    acc = 0.0
    x = 0.0
    i = 0
    while i < n:
        acc += x * 0.5
        x += 1.0
        i += 1
    return acc


FLOAT_SUM = Program(("n", "acc", "x", "i"), [
    Set("acc", K(0.0)), Set("x", K(0.0)),
    For("i", K(0), L("n"), [Inc("acc", ADD, Bin(MUL, L("x"), K(0.5))), Inc("x", ADD, K(1.0))]),
    Return(L("acc"))])


def mixed_py(n):
    acc = 0.5
    i = 0
    while i < n:
        acc += i
        acc = acc * 0.5 + i
        i += 1
    return acc


MIXED = Program(("n", "acc", "i"), [
    Set("acc", K(0.5)),
    For("i", K(0), L("n"), [Inc("acc", ADD, L("i")),
                            Set("acc", Bin(ADD, Bin(MUL, L("acc"), K(0.5)), L("i")))]),
    Return(L("acc"))])


def cmp_program():
    # c counts the i with xs[i] < xs[n - (i + 1)], both read into locals first
    return Program(("n", "xs", "c", "i", "x", "y"), [
        Set("c", K(0)),
        For("i", K(0), L("n"), [
            Set("x", Item(L("xs"), L("i"))),
            Set("y", Item(L("xs"), Bin(SUB, L("n"), Bin(ADD, L("i"), K(1))))),
            If(Cmp(C.LT, L("x"), L("y")), [Inc("c", ADD, K(1))]),
        ]),
        Return(L("c"))])


def cmp_py(n, xs):
    c = 0
    i = 0
    while i < n:
        x = xs[i]
        y = xs[n - (i + 1)]
        if x < y:
            c += 1
        i += 1
    return c


CMP = cmp_program()


def list_read_py(n, xs):
    s = 0
    i = 0
    while i < n:
        s += xs[i]
        i += 1
    return s


LIST_READ = Program(("n", "xs", "s", "i"), [
    Set("s", K(0)), For("i", K(0), L("n"), [Inc("s", ADD, Item(L("xs"), L("i")))]), Return(L("s"))])


def list_update_py(n, make):
    xs = make()
    m = len(xs)
    i = 0
    while i < n:
        k = i % m
        xs[k] += 1
        i += 1
    return xs


LIST_UPDATE = Program(("n", "make", "xs", "m", "i", "k"), [
    Set("xs", Call(L("make"))), Set("m", Call(K(len), L("xs"))),
    For("i", K(0), L("n"), [Set("k", Bin(MOD, L("i"), L("m"))), IncItem(L("xs"), L("k"), ADD, K(1))]),
    Return(L("xs"))])


def dict_read_py(n, d, keys):
    s = 0
    m = len(keys)
    i = 0
    while i < n:
        k = keys[i % m]
        s += d[k]
        i += 1
    return s


DICT_READ = Program(("n", "d", "keys", "s", "m", "i", "k"), [
    Set("s", K(0)), Set("m", Call(K(len), L("keys"))),
    For("i", K(0), L("n"), [Set("k", Item(L("keys"), Bin(MOD, L("i"), L("m")))),
                            Inc("s", ADD, Item(L("d"), L("k")))]),
    Return(L("s"))])


def dict_update_py(n, keys):
    d = dict.fromkeys(keys, 0)
    m = len(keys)
    i = 0
    while i < n:
        k = keys[i % m]
        d[k] += 1
        i += 1
    return d


DICT_UPDATE = Program(("n", "keys", "d", "m", "i", "k"), [
    Set("d", Call(Attr(K(dict), "fromkeys"), L("keys"), K(0))), Set("m", Call(K(len), L("keys"))),
    For("i", K(0), L("n"), [Set("k", Item(L("keys"), Bin(MOD, L("i"), L("m")))),
                            IncItem(L("d"), L("k"), ADD, K(1))]),
    Return(L("d"))])


class Plain:
    def __init__(self):
        self.n = 0
        self.k = 3


class Slotted:
    __slots__ = ("n", "k")

    def __init__(self):
        self.n = 0
        self.k = 3


class DictBacked:
    """Instances whose __dict__ is a dict of their own, replaced after
    construction, so no inline values back their attributes."""

    def __init__(self):
        self.__dict__ = {"n": 0, "k": 3}


def attr_read_py(n, o):
    s = 0
    i = 0
    while i < n:
        s += o.k
        i += 1
    return s


ATTR_READ = Program(("n", "o", "s", "i"), [
    Set("s", K(0)), For("i", K(0), L("n"), [Inc("s", ADD, Attr(L("o"), "k"))]), Return(L("s"))])


def attr_update_py(n, cls):
    o = cls()
    i = 0
    while i < n:
        o.n += 1
        i += 1
    return o.n


ATTR_UPDATE = Program(("n", "cls", "o", "i"), [
    Set("o", Call(L("cls"))), For("i", K(0), L("n"), [IncAttr(L("o"), "n", ADD, K(1))]),
    Return(Attr(L("o"), "n"))])


class MethPy:
    k = 1

    def m(self, x):
        return x + self.k


def method_py(n, o):
    acc = 0
    i = 0
    while i < n:
        acc = o.m(acc)
        i += 1
    return acc


METHOD = Program(("n", "o", "acc", "i"), [
    Set("acc", K(0)), For("i", K(0), L("n"), [Set("acc", Meth(L("o"), "m", L("acc")))]),
    Return(L("acc"))])


def mega_py(n, objs):
    acc = 0
    i = 0
    while i < n:
        o = objs[i % 9]
        acc = o.m(acc)
        i += 1
    return acc


MEGA = Program(("n", "objs", "acc", "i", "o"), [
    Set("acc", K(0)),
    For("i", K(0), L("n"), [Set("o", Item(L("objs"), Bin(MOD, L("i"), K(9)))),
                            Set("acc", Meth(L("o"), "m", L("acc")))]),
    Return(L("acc"))])


def str_cmp_py(n, ws):
    c = 0
    m = len(ws)
    i = 0
    while i < n:
        if ws[i % m] < "w250":
            c += 1
        i += 1
    return c


STR_CMP = Program(("n", "ws", "c", "m", "i", "w"), [
    Set("c", K(0)), Set("m", Call(K(len), L("ws"))),
    For("i", K(0), L("n"), [Set("w", Item(L("ws"), Bin(MOD, L("i"), L("m")))),
                            If(Cmp(C.LT, L("w"), K("w250")), [Inc("c", ADD, K(1))])]),
    Return(L("c"))])


def float_cmp_py(n, fs):
    c = 0
    m = len(fs)
    i = 0
    while i < n:
        if fs[i % m] < 0.5:
            c += 1
        i += 1
    return c


FLOAT_CMP = Program(("n", "fs", "c", "m", "i", "f"), [
    Set("c", K(0)), Set("m", Call(K(len), L("fs"))),
    For("i", K(0), L("n"), [Set("f", Item(L("fs"), Bin(MOD, L("i"), L("m")))),
                            If(Cmp(C.LT, L("f"), K(0.5)), [Inc("c", ADD, K(1))])]),
    Return(L("c"))])


def generic(scale=1, method_class=None):
    """The generic-opcode loops: (name, program, bindings, Python function,
    Python arguments) each. `method_class(k)` makes a class whose method m
    is compiled (x + self.k); the Python side uses MethPy and its
    subclasses."""
    n = max(100, int(300000 * scale))
    xs = [(i * 7919) % 1000 for i in range(1000)]
    big = [(i * 7919) % 1009 for i in range(n)]
    keys = ["k%d" % i for i in range(64)]
    d = {k: i for i, k in enumerate(keys)}
    ws = words_of(1000)
    fs = [((i * 7919) % 1000) / 1000.0 for i in range(1000)]
    entries = [
        ("int counting", COUNT, {"n": n}, count_py, (n,)),
        ("int accumulation", INT_SUM, {"n": n}, int_sum_py, (n,)),
        ("float accumulation", FLOAT_SUM, {"n": n}, float_sum_py, (n,)),
        ("mixed int/float", MIXED, {"n": n}, mixed_py, (n,)),
        ("compare ints", CMP, {"n": n, "xs": big}, cmp_py, (n, big)),
        ("compare floats", FLOAT_CMP, {"n": n, "fs": fs}, float_cmp_py, (n, fs)),
        ("compare strs", STR_CMP, {"n": n, "ws": ws}, str_cmp_py, (n, ws)),
        ("list item reads", LIST_READ, {"n": n, "xs": big}, list_read_py, (n, big)),
        ("list xs[k] += 1", LIST_UPDATE, {"n": n, "make": lambda: list(xs)}, list_update_py,
         (n, lambda: list(xs))),
        ("dict item reads", DICT_READ, {"n": n, "d": d, "keys": keys}, dict_read_py, (n, d, keys)),
        ("dict d[k] += 1", DICT_UPDATE, {"n": n, "keys": keys}, dict_update_py, (n, keys)),
    ]
    for label, cls in (("plain", Plain), ("__slots__", Slotted), ("dict-backed", DictBacked)):
        entries.append(("attr read, %s" % label, ATTR_READ, {"n": n, "o": cls()}, attr_read_py, (n, cls())))
        entries.append(("o.n += 1, %s" % label, ATTR_UPDATE, {"n": n, "cls": cls}, attr_update_py, (n, cls)))
    if method_class is not None:
        entries.append(("method call o.m(x)", METHOD, {"n": n, "o": method_class(1)()}, method_py,
                        (n, MethPy())))
        mega = [method_class(k)() for k in range(9)]
        mega_p = [type("M%d" % k, (MethPy,), {"k": k})() for k in range(9)]
        entries.append(("megamorphic o.m(x), 9 classes", MEGA, {"n": n, "objs": mega}, mega_py, (n, mega_p)))
    return entries
