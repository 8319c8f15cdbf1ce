"""The elector sites against the host's own operators.

Each site (stack pair and fold, stack top op constant or fast variable,
fast variable op constant or fast variable, the two comparison sites) is
assembled once per operator, with and without cache slots, and run over a
sequence of operands whose types change from run to run, so that the same
site elects, hits, misses, declines, turns megamorphic and elects again. Every
outcome (value and type, or exception type and message) must be the one the
`operator` module gives, and no operand, constant or shared object may
change.
"""

import math
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

OPERATORS = [
    ("ADD", operator.add, operator.iadd),
    ("SUBTRACT", operator.sub, operator.isub),
    ("MULTIPLY", operator.mul, operator.imul),
    ("MODULO", operator.mod, operator.imod),
    ("BIT_AND", operator.and_, operator.iand),
    ("BIT_OR", operator.or_, operator.ior),
    ("BIT_XOR", operator.xor, operator.ixor),
    ("BIT_LEFT", operator.lshift, operator.ilshift),
    ("BIT_RIGHT", operator.rshift, operator.irshift),
    ("TRUE_DIVIDE", operator.truediv, operator.itruediv),
    ("FLOOR_DIVIDE", operator.floordiv, operator.ifloordiv),
    ("MATRIX_MULTIPLY", operator.matmul, operator.imatmul),
    ("POWER", operator.pow, operator.ipow),
]

COMPARISONS = [
    ("LT", operator.lt), ("LE", operator.le), ("EQ", operator.eq),
    ("NE", operator.ne), ("GT", operator.gt), ("GE", operator.ge),
]


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


INTS = [0, 1, -1, 2, 3, 7, -7, 255, 256, 257, -5, -6, 1000, 2**30 - 1, 2**30, -2**30,
        2**53 - 1, 2**53, 2**62 - 1, 2**62, -2**62, 2**63 - 1, -(2**63 - 1), 2**63, -2**63,
        2**64 + 3]
FLOATS = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 2.5, -7.5, 0.1, 3.0, 1e308, math.inf, -math.inf,
          math.nan]
OTHERS = [True, False, "", "ab", "\u20ac", "\U0001F600", MyStr("s"), MyInt(5), MyFloat(1.5),
          [1], MyList([2])]
# Exponents and shift counts stay small enough for the host to answer fast.
SMALL = [-1, 0, 1, 2, 3, 30, 62, 63, 64, 100]


def right_values(name, lefts):
    if name == "POWER":
        return SMALL + [0.5, -2.0, 2.0]
    if name in ("BIT_LEFT", "BIT_RIGHT"):
        return SMALL + [2**63, True]
    return lefts


def left_values(name):
    if name == "POWER":
        return [0, 1, -1, 2, -2, 3, 7, 2**31, 2.0, -0.0, 0.5, math.nan, True, MyInt(3)]
    return INTS + FLOATS + OTHERS


def pairs(name):
    """Operand pairs, grouped by type so that a site stays elected for a while,
    then mixed, then ints again (a fresh election after the mixed ones)."""
    lefts = left_values(name)
    out = []
    for group in ([x for x in lefts if type(x) is int], [x for x in lefts if type(x) is float]):
        for a in group:
            for b in right_values(name, group):
                out.append((a, b))
    mixed = [x for x in lefts if type(x) not in (int, float)] + [1, 2.0]
    for a in mixed:
        for b in mixed[:6] + [3, 0.5]:
            out.append((a, b))
    if name not in ("POWER", "BIT_LEFT"):
        out += [(a, b) for a in (1, 2**40, 2**64) for b in (3, -3, 2**63)]
    return out


def sane(a, b):
    """False for a pair the host would answer by building a huge sequence."""
    seqs = (str, list)
    for x, y in ((a, b), (b, a)):
        if isinstance(x, seqs) and type(y) in (int, bool) and abs(y) > 64:
            return False
    return True


def outcome(fn, *args):
    """("value", type, repr) or ("raise", type, message) of fn(*args)."""
    try:
        r = fn(*args)
    except Exception as exc:
        return ("raise", type(exc), str(exc))
    return ("value", type(r), repr(r))


def fresh(x):
    """A copy of x the program cannot share with the caller's object."""
    if type(x) is list:
        return list(x)
    if type(x) is MyList:
        return MyList(x)
    return x


SP = spec(local=("a", "b", "c"))


def program(site, op, const=None, count=2):
    """Rows of one site computing `a op b` (or the comparison) and returning
    the result; `const` is the constant operand of the constant sites."""
    o = lib.Compare[op] if site in ("compare", "check") else lib.Operand[op]
    ret = [(O.RETURN, 1)]
    return {
        "pair": [(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (o << 8) | 2)] + ret,
        "inplace": [(O.FAST, 0), (O.FAST, 1), (O.OBJECT_INPLACE, (o << 8) | 2)] + ret,
        # The left operand a temporary that only the stack holds: a * c
        # with c one of the left operand's type.
        "pair_temp": [(O.FAST, 0), (O.FAST, 2),
                      (O.OBJECT_OPERAND, (lib.Operand.MULTIPLY << 8) | 2), (O.FAST, 1),
                      (O.OBJECT_OPERAND, (o << 8) | 2)] + ret,
        "operand_fast": [(O.FAST, 0), (O.OBJECT_OPERAND_FAST, (o, 1))] + ret,
        "fast_operand_fast": [(O.FAST_OPERAND_FAST, (o, 0, 1))] + ret,
        "operand_const": [(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (o, const))] + ret,
        "fast_operand_const": [(O.FAST_OPERAND_CONST, (o, 0, const))] + ret,
        "compare": [(O.FAST, 0), (O.FAST, 1), (O.OBJECT_COMPARE, (o << 8) | 2)] + ret,
        "check": [(O.FAST, 0), (O.FAST, 1), (O.CHECK_COMPARE, (o, 2, "no")),
                  (O.CONST, True), (O.RETURN, 1), (O.LABEL, "no"), (O.CONST, False),
                  (O.RETURN, 1)],
    }[site]


def run_code(c, a, b, one=1):
    ns = namespace(SP, a=a, b=b, c=one)
    return drive(lib.Expression(c, ns)())


class ElectorDifferential(unittest.TestCase):
    """Every site, every operator, with and without cache slots."""

    def check_site(self, site, op, fn, pairs_, const=None, *, expect_fn=None):
        for cache in (True, False):
            c = code(program(site, op, const), SP, cache=cache)
            pool = [(type(x), repr(x)) for x in c.constants_pool]
            for a, b in pairs_:
                if not sane(a, b) or (site == "pair_temp" and type(a) not in (int, float)):
                    continue
                a1, b1 = fresh(a), fresh(b)
                want = outcome(expect_fn or fn, fresh(a), fresh(b))
                one = 1.0 if type(a) is float else 1
                got = outcome(run_code, c, a1, b1, one)
                if got != want:
                    self.fail("%s %s cache=%s: %r, %r gave %r, host %r"
                              % (site, op, cache, a, b, got, want))
                # Operands bound to variables are never rewritten.
                if type(a) in (int, float):
                    self.assertEqual(repr(a1), repr(a))
                if type(b) in (int, float):
                    self.assertEqual(repr(b1), repr(b))
            self.assertEqual([(type(x), repr(x)) for x in c.constants_pool], pool)

    def test_stack_and_fast_sites(self):
        for name, fn, ifn in OPERATORS:
            ps = pairs(name)
            for site in ("pair", "pair_temp", "operand_fast", "fast_operand_fast"):
                with self.subTest(site=site, op=name):
                    self.check_site(site, name, fn, ps)
            with self.subTest(site="inplace", op=name):
                self.check_site("inplace", name, ifn, ps)

    def test_constant_sites(self):
        for name, fn, _ in OPERATORS:
            lefts = left_values(name)
            consts = [b for b in right_values(name, lefts)
                      if type(b) in (int, float, bool)][::2] + [2**63 - 1, -2**63, 2**63, 1.5]
            if name == "POWER":
                consts = [b for b in consts if type(b) is not int or b < 200]
            if name == "BIT_LEFT":
                consts = [b for b in consts if type(b) is not int or b < 200]
            for const in consts:
                ps = [(a, const) for a in lefts if type(a) is not list]
                for site in ("operand_const", "fast_operand_const"):
                    with self.subTest(site=site, op=name, const=const):
                        self.check_site(site, name, fn, ps, const,
                                        expect_fn=lambda a, b, c=const: fn(a, c))

    def test_comparison_sites(self):
        values = INTS + FLOATS + [True, "a", MyInt(3), MyFloat(0.5)]
        ps = [(a, b) for a in values for b in values if not (
            isinstance(a, str) != isinstance(b, str))]
        ps += [("a", 1)]
        for name, fn in COMPARISONS:
            with self.subTest(site="compare", op=name):
                self.check_site("compare", name, fn, ps)
            with self.subTest(site="check", op=name):
                self.check_site("check", name, lambda a, b: bool(fn(a, b)), ps)


def fold(op, values, cache=True, site=O.OBJECT_OPERAND):
    rows = [(O.CONST, v) for v in values]
    rows += [(site, (lib.Operand[op] << 8) | len(values)), (O.RETURN, 1)]
    return drive(lib.Expression(code(rows, cache=cache), namespace())())


class FoldTests(unittest.TestCase):
    """Three or more values combined left to right."""

    CASES = [
        ("ADD", [1, 2, 3]), ("SUBTRACT", [10, 3, 2]), ("FLOOR_DIVIDE", [100, 7, 2]),
        ("ADD", [2**62, 2**62, -2**62]), ("FLOOR_DIVIDE", [6, 3, 0]),
        ("TRUE_DIVIDE", [1.0, 2.0, 0.0]), ("TRUE_DIVIDE", [1.0, 0.0, 2.0]),
        ("MULTIPLY", [1e308, 10.0, 0.5]), ("ADD", [1, 2**64, 3]), ("ADD", [1, 2, 3.0]),
        ("ADD", [2**64, 2, 3.0]), ("ADD", [300, 400, 500]), ("MODULO", [7, 5, 3]),
        ("MODULO", [7.5, 5.0, 3.0]), ("TRUE_DIVIDE", [7, 2, 2]), ("BIT_XOR", [5, 3, 9, 1]),
        ("BIT_AND", [-1, 7, 14]), ("BIT_OR", [1, 2, 4, 8]),
        ("FLOOR_DIVIDE", [7.0, -2.0, 0.5]), ("SUBTRACT", [0.0, 0.0, 0.0]),
        ("ADD", ["ab", "", "c"]), ("ADD", ["", "x", ""]), ("ADD", ["", "", ""]),
        ("ADD", ["a", "\U0001F600", "\u20ac"]), ("ADD", ["a", 1, "b"]),
        ("MULTIPLY", [2**31, 2**31, 2**31]), ("ADD", [True, 1, 2]),
        ("ADD", [MyInt(1), 2, 3]), ("ADD", [[1], [2], [3]]),
    ]

    def test_folds_against_the_host(self):
        host = {name: (fn, ifn) for name, fn, ifn in OPERATORS}
        for site in (O.OBJECT_OPERAND, O.OBJECT_INPLACE):
            for op, values in self.CASES:
                if site == O.OBJECT_INPLACE and type(values[0]) is list:
                    continue  # the in-place fold extends the constant list itself
                fn = host[op][0] if site == O.OBJECT_OPERAND else host[op][1]

                def expect(vs=values, fn=fn):
                    acc = fresh(vs[0])
                    for v in vs[1:]:
                        acc = fn(acc, v)
                    return acc
                want = outcome(expect)
                for cache in (True, False):
                    with self.subTest(site=site.name, op=op, values=values, cache=cache):
                        self.assertEqual(outcome(fold, op, values, cache, site), want)

    def test_single_non_empty_str_is_the_result(self):
        s = "only" + str(len(sys.argv))
        c = code([(O.CONST, ""), (O.FAST, 0), (O.CONST, ""),
                  (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 3), (O.RETURN, 1)], SP)
        self.assertIs(run_code(c, s, None), s)


class MessageTests(unittest.TestCase):
    """The errors the typed bodies and the generic bodies raise themselves."""

    def raises(self, rows, exc, message, **bindings):
        for cache in (True, False):
            with self.subTest(cache=cache):
                ns = namespace(SP, **bindings)
                with self.assertRaises(exc) as cm:
                    drive(lib.Expression(code(rows, SP, cache=cache), ns)())
                self.assertEqual(str(cm.exception), message)

    def test_stack_underruns(self):
        add = lib.Operand.ADD
        self.raises([(O.OBJECT_OPERAND_CONST, (add, 1)), (O.RETURN, 1)], RuntimeError,
                    "stack tail ptr underrun. requested: 1, available: 0")
        self.raises([(O.CONST, 1), (O.POP, 1), (O.OBJECT_OPERAND_FAST, (add, 0)),
                     (O.RETURN, 1)], RuntimeError,
                    "stack tail ptr underrun. requested: 1, available: 0", a=1)
        self.raises([(O.CONST, 1), (O.OBJECT_OPERAND, (add << 8) | 3), (O.RETURN, 1)],
                    RuntimeError, "stack tail ptr underrun. requested: 3, available: 1")

    def test_comparison_counts(self):
        self.raises([(O.CONST, 1), (O.CHECK_COMPARE, (lib.Compare.LT, 1, "x")),
                     (O.LABEL, "x"), (O.RETURN, 1)], TypeError,
                    "CHECK_COMPARE requires at least 2 elements")
        self.raises([(O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 0), (O.RETURN, 1)], TypeError,
                    "OBJECT_COMPARE requires at least 2 elements")

    def test_unbound_variable(self):
        rows = [(O.FAST_OPERAND_CONST, (lib.Operand.ADD, 2, 1)), (O.RETURN, 1)]
        for cache in (True, False):
            with self.subTest(cache=cache):
                with self.assertRaises(NameError) as cm:
                    drive(lib.Expression(code(rows, SP, cache=cache), namespace(SP, a=1))())
                self.assertEqual(str(cm.exception), "Empty reference: c")


class CellTests(unittest.TestCase):
    """Fast variables behind reference cells: a plain or constant Ref is read
    directly; other kinds go through the generic body, which reads them by
    their own protocol; nothing is ever written through them."""

    CELLS = [
        ("Ref", lambda v: lib.Ref("a", v)),
        ("ConstantRef", lambda v: lib.ConstantRef("a", v)),
        ("ItemRef", lambda v: lib.ItemRef("a", {"k": v}, "k")),
        ("DynamicRef", lambda v: lib.DynamicRef("a", lambda: v)),
        ("ParamRef", lambda v: lib.ParamRef("a", v)),
    ]

    def test_cells(self):
        for name, make in self.CELLS:
            for site in ("fast_operand_fast", "operand_fast", "fast_operand_const"):
                for cache in (True, False):
                    with self.subTest(cell=name, site=site, cache=cache):
                        c = code(program(site, "SUBTRACT", 1), SP, cache=cache)
                        for value in (1000, 2.5, 1000, 7, 2**70):
                            ns = namespace(SP, a=1, b=1)
                            cell = make(value)
                            ns.bind("a" if site != "operand_fast" else "b", cell)
                            if site == "operand_fast":
                                ns.store("a", value * 3)
                                want = value * 3 - value
                            else:
                                want = value - 1
                            got = drive(lib.Expression(c, ns)())
                            self.assertEqual((type(got), got), (type(want), want))
                            self.assertEqual(cell.deref(), value)

    def test_unbound_cell(self):
        c = code(program("fast_operand_fast", "ADD"), SP)
        ns = namespace(SP, b=1)
        ns.bind("a", lib.Ref("a"))
        with self.assertRaises(NameError):
            drive(lib.Expression(c, ns)())


class NoSharedWrites(unittest.TestCase):
    """Results are never written into shared, small or constant objects."""

    def test_small_ints_and_constants_keep_their_values(self):
        c = code([(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (lib.Operand.ADD, 1000)),
                  (O.OBJECT_OPERAND_CONST, (lib.Operand.SUBTRACT, 999)), (O.RETURN, 1)], SP)
        for _ in range(300):
            self.assertEqual(run_code(c, 5, 0), 6)
        self.assertEqual(c.constants_pool, (1000, 999))
        self.assertEqual(5 + 1, 6)

    def test_temporary_chain_allocates_once(self):
        # x * 1 + 1000 - 1000 ... : after the first temporary every step
        # rewrites it, so a long chain allocates no more than a short one.
        def chain(k):
            rows = [(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (lib.Operand.MULTIPLY, 1))]
            rows += [(O.OBJECT_OPERAND_CONST, (lib.Operand.ADD, 1000)),
                     (O.OBJECT_OPERAND_CONST, (lib.Operand.SUBTRACT, 1000))] * k
            return code(rows + [(O.RETURN, 1)], SP)
        for x in (10**6, 2.5):
            with self.subTest(x=x):
                c = chain(50)
                for _ in range(50):
                    self.assertEqual(run_code(c, x, 0), x)
                before = sys.getallocatedblocks()
                for _ in range(200):
                    run_code(c, x, 0)
                self.assertLess(sys.getallocatedblocks() - before, 20)


class OperandIdentity(unittest.TestCase):
    """Which objects the bodies may and may not rewrite."""

    def test_square_of_one_variable(self):
        for x in (10**6, 2**40, 2.5):
            c = code([(O.FAST_OPERAND_FAST, (lib.Operand.MULTIPLY, 0, 0)), (O.RETURN, 1)], SP)
            for _ in range(3):
                self.assertEqual(run_code(c, x, None), x * x)
            self.assertEqual(x, x)

    def test_top_shared_with_the_variable(self):
        x = 10**6
        c = code([(O.FAST, 0), (O.OBJECT_OPERAND_FAST, (lib.Operand.SUBTRACT, 0)),
                  (O.FAST, 0), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2), (O.RETURN, 1)], SP)
        for _ in range(3):
            self.assertEqual(run_code(c, x, None), 10**6)
        self.assertEqual(x, 10**6)

    def test_check_compare_branches(self):
        cases = [("LT", 3, 5, True), ("LT", 5, 3, False), ("LE", -1, -1, True),
                 ("NE", 2, 3, True), ("EQ", math.nan, math.nan, False),
                 ("NE", math.nan, math.nan, True), ("LT", math.nan, 1.0, False),
                 ("LT", 2**63, 1, False), ("LT", 1, 2.0, True)]
        for name, a, b, want in cases:
            for cache in (True, False):
                with self.subTest(name=name, a=a, b=b, cache=cache):
                    c = code(program("check", name), SP, cache=cache)
                    self.assertIs(run_code(c, a, b), want)
                    self.assertIs(run_code(c, a, b), want)


class LeakTests(LeakCheck, unittest.TestCase):
    """Hits, misses, declines and errors of every family leave nothing behind."""

    def test_no_leaks(self):
        operands = [(300, 400), (2**62, 4), (1.5, 2.5), (7, 0), (1.5, 0.0), ("ab", "c"),
                    (1, 2.5), (2**70, 3), ("a", 1), (10**6, -10**6)]
        sites = ["pair", "pair_temp", "inplace", "operand_fast", "fast_operand_fast",
                 "compare", "check"]
        progs = []
        for site in sites:
            op = "LT" if site in ("compare", "check") else "MULTIPLY"
            progs.append(code(program(site, op), SP))
            if site == "pair":
                progs.append(code(program(site, "ADD"), SP))
                progs.append(code(program(site, "TRUE_DIVIDE"), SP))
        for const in (3, 2.5, 0):
            for site in ("operand_const", "fast_operand_const"):
                progs.append(code(program(site, "FLOOR_DIVIDE", const), SP))
        progs.append(code([(O.FAST, 0), (O.FAST, 1), (O.FAST, 0),
                           (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 3), (O.RETURN, 1)], SP))

        def once():
            for c in progs:
                for a, b in operands:
                    try:
                        run_code(c, a, b, 1.0 if type(a) is float else 1)
                    except Exception:
                        pass
        for _ in range(20):
            once()
        before = sys.getallocatedblocks()
        for _ in range(100):
            once()
        self.assertLess(sys.getallocatedblocks() - before, 50)

    def test_one_temporary_twice_on_the_stack(self):
        # a + 1 is a temporary that only the stack holds; DUP puts it there
        # twice, and the pair whose small result is neither operand releases
        # both references, the last one deallocating it.
        for op, fn, x in (("SUBTRACT", operator.sub, 10**6), ("MULTIPLY", operator.mul, 0.5),
                          ("BIT_XOR", operator.xor, 10**6)):
            with self.subTest(op=op, x=x):
                c = code([(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (lib.Operand.ADD, 1)),
                          (O.DUP, 1),
                          (O.OBJECT_OPERAND, (getattr(lib.Operand, op) << 8) | 2),
                          (O.RETURN, 1)], SP)
                want = fn(x + 1, x + 1)
                self.assertNoLeak(lambda: self.assertEqual(run_code(c, x, None), want),
                                  repeat=2000)

    def test_one_object_released_from_several_places(self):
        # t = a + 1 is a temporary; whenever a site releases every place that
        # holds it, the last release must deallocate it. Folds, comparisons
        # and the in-place update `c op= c` (the variable and the stack both
        # hold t) each meet it more than once.
        lt = lib.Compare.LT
        temp = [(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (lib.Operand.ADD, 1))]
        cases = {
            "fold of three": temp + [(O.DUP, 1), (O.DUP, 1),
                                     (O.OBJECT_OPERAND, (lib.Operand.SUBTRACT << 8) | 3),
                                     (O.RETURN, 1)],
            "fold of four": temp + [(O.DUP, 1), (O.DUP, 1), (O.DUP, 1),
                                    (O.OBJECT_OPERAND, (lib.Operand.BIT_XOR << 8) | 4),
                                    (O.RETURN, 1)],
            "compare": temp + [(O.DUP, 1), (O.OBJECT_COMPARE, (lt << 8) | 2), (O.RETURN, 1)],
            "check": temp + [(O.DUP, 1), (O.CHECK_COMPARE, (lt, 2, "no")),
                             (O.CONST, True), (O.RETURN, 1), (O.LABEL, "no"),
                             (O.CONST, False), (O.RETURN, 1)],
            "in place": temp + [(O.FAST_STORE, 2), (O.FAST, 2),
                                (O.FAST_INPLACE, (lib.Operand.SUBTRACT, 2)),
                                (O.FAST, 2), (O.RETURN, 1)],
        }
        wants = {"fold of three": lambda t: t - t - t, "fold of four": lambda t: 0,
                 "compare": lambda t: False, "check": lambda t: False,
                 "in place": lambda t: 0}
        for name, rows in cases.items():
            for x in (10**6, 0.5):
                if name == "fold of four" and type(x) is float:
                    continue
                with self.subTest(site=name, x=x):
                    c = code(rows, SP)
                    want = wants[name](x + 1)
                    self.assertNoLeak(lambda: self.assertEqual(run_code(c, x, None), want),
                                      repeat=2000)

    def test_folds_over_one_object_in_several_places(self):
        # A fold releases each of its n places once. t = a + 1 is a
        # temporary that only its places on the stack hold, so the release
        # of the last of them must deallocate it; variables and constants
        # met several times keep their other holders and their values. The
        # results are small ints or the first value carrying the result, the
        # cases where the fold settles the stack itself.
        temp = [(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (lib.Operand.ADD, 1))]
        cases = {
            "t twice, then a constant": (
                temp + [(O.DUP, 1), (O.CONST, 5)], "SUBTRACT", 3, lambda t, a, b: t - t - 5),
            "a constant, then t twice": (
                [(O.CONST, 5)] + temp + [(O.DUP, 1)], "BIT_XOR", 3, lambda t, a, b: 5 ^ t ^ t),
            "t three times": (temp + [(O.DUP, 1), (O.DUP, 1)], "FLOOR_DIVIDE", 3,
                              lambda t, a, b: t // t // t),
            "t apart": (temp + [(O.CONST, 3), (O.DUP, 2)], "BIT_AND", 4,
                        lambda t, a, b: t & 3 & t & 3),
            "variables and constants": (
                [(O.FAST, 0), (O.FAST, 0), (O.CONST, 10**9), (O.FAST, 1), (O.CONST, 10**9)],
                "BIT_XOR", 5, lambda t, a, b: a ^ a ^ 10**9 ^ b ^ 10**9),
            "t among variables": (temp + [(O.FAST, 0), (O.DUP, 2), (O.CONST, 7)], "BIT_AND", 5,
                                  lambda t, a, b: t & a & t & a & 7),
            "t carrying the result": (temp + [(O.CONST, 10**9), (O.CONST, 10**9), (O.FAST, 1)],
                                      "ADD", 4, lambda t, a, b: t + 10**9 + 10**9 + b),
        }
        a, b = 10**6, 10**6 + 8
        for name, (rows, op, n, fn) in cases.items():
            for site in (O.OBJECT_OPERAND, O.OBJECT_INPLACE):
                with self.subTest(name, site=site.name):
                    c = code(rows + [(site, (lib.Operand[op] << 8) | n), (O.RETURN, 1)], SP)
                    want = fn(a + 1, a, b)

                    def once():
                        self.assertEqual(run_code(c, a, b), want)
                    self.assertNoLeak(once)
                    self.assertEqual((a, b), (10**6, 10**6 + 8))


if __name__ == "__main__":
    unittest.main()
