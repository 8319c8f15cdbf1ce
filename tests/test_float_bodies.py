"""The float bodies of the arithmetic sites against CPython, bit for bit.

Functions compiled by bench/pycomp.py (simple and fused rows, with and
without cache slots) compute `a op b` in every shape a site can take: both
operands in slots, a temporary on the stack against a slot or a constant, a
constant against a slot, two temporaries, and the in-place updates of a
slot by a slot, a temporary or a constant. Each function sees operands of
one pair of kinds (float and float, float and int, int and float, int and
int), so that its sites elect the typed body for that pair and keep it while
the cases run: ints beyond 2**53 and 2**63, negative zero, infinities, nan,
zero divisors and ints too large for a float. Every outcome must be CPython's:
the same type and the same bits of a float, or the same exception type and
message. A second group checks that a float or int that anything else still
holds (a list element, another variable, the other operand) is never
rewritten to carry a result, and that the loops allocate nothing that stays.
"""

import math
import os
import struct
import sys
import unittest

import qelvani.lib as lib
from tests.support import REPO, LeakCheck
from tests.test_pycomp import FORMS

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

OPERATORS = {"+": "ADD", "-": "SUBTRACT", "*": "MULTIPLY", "/": "TRUE_DIVIDE",
             "%": "MODULO", "//": "FLOOR_DIVIDE"}
ALL_OPERATORS = dict(OPERATORS, **{"**": "POWER"})

FLOATS = [0.0, -0.0, 1.5, -2.25, 3.0, -7.0, 0.1, 1e308, -1e308, 5e-324, 2.0**53,
          math.inf, -math.inf, math.nan]
INTS = [0, 1, -1, 3, -7, 2**30 - 1, 2**30, -2**30, 2**53 - 1, 2**53, 2**53 + 1,
        -(2**53 + 1), 2**62, 2**63, -2**63 - 1, 10**20, 10**400]
VALUES = {"float": FLOATS, "int": INTS}

# Constants of the constant forms (each needs a literal: no nan).
CONSTS = {"float": [0.0, -0.0, 2.5, -3.0, 1e-300, 1e999],
          "int": [0, 1, -2, 7, 2**40, 2**53 + 1, 2**70]}

KINDS = [("float", "float"), ("float", "int"), ("int", "float"), ("int", "int")]

# name: (source of the body computing r from a and b (or the constant C)).
# `a * 1` and `b * 1` make temporaries only the stack holds, of the same
# kind, value and sign as a and b.
SHAPES = {
    "slots": "r = a {op} b",
    "temp_slot": "r = (a * 1) {op} b",
    "temps": "r = (a * 1) {op} (b * 1)",
    "slot_temp": "r = a {op} (b * 1)",
    "inplace_slot": "r = a * 1\n    r {op}= b",
    "inplace_temp": "r = a * 1\n    r {op}= b * 1",
    "shared_inplace": "r = a\n    r {op}= b",
    "shared_inplace_temp": "r = a\n    r {op}= b * 1",
}
CONST_SHAPES = {
    "slot_const": "r = a {op} C",
    "temp_const": "r = (a * 1) {op} C",
    "const_slot": "r = C {op} a",
    "inplace_const": "r = a * 1\n    r {op}= C",
}


def bits(value):
    """What two results must share: the type, and a float's exact bits."""
    if type(value) is float:
        return ("float", struct.pack("<d", value).hex())
    return (type(value).__name__, repr(value))


def outcome(call):
    try:
        return ("value",) + bits(call())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc).__name__, str(exc))


def literal(c):
    """Source text for the constant c."""
    if c in (math.inf, -math.inf):
        return "1e999" if c > 0 else "-1e999"
    return repr(c)


def module_source(op, consts=CONSTS):
    """One function per shape and kind pair (and per constant), so that each
    site sees one pair of kinds."""
    lines = []
    for lk, rk in KINDS:
        for shape, body in SHAPES.items():
            lines.append("def f_%s_%s_%s(a, b):\n    %s\n    return r\n"
                         % (shape, lk, rk, body.format(op=op)))
        for shape, body in CONST_SHAPES.items():
            ck = lk if shape == "const_slot" else rk
            for i, c in enumerate(consts[ck]):
                lines.append("def g_%s_%s_%s_%d(a):\n    %s\n    return r\n"
                             % (shape, lk, rk, i,
                                body.format(op=op).replace("C", literal(c))))
    return "\n".join(lines)


def cases(op, values=VALUES, consts=CONSTS):
    """(function name, arguments) of every case, a function's cases in a row."""
    out = []
    for lk, rk in KINDS:
        for shape in SHAPES:
            name = "f_%s_%s_%s" % (shape, lk, rk)
            out += [(name, (a, b)) for a in values[lk] for b in values[rk]]
        for shape in CONST_SHAPES:
            ck, vk = (lk, rk) if shape == "const_slot" else (rk, lk)
            for i in range(len(consts[ck])):
                name = "g_%s_%s_%s_%d" % (shape, lk, rk, i)
                out += [(name, (a,)) for a in values[vk]]
    return out


# Power has its own operands: ints small enough that an int power ends, and
# floats and exponents that reach each of the host's outcomes (a complex
# result of a negative base, ZeroDivisionError of a zero base, OverflowError,
# results below the smallest normal float, the signs of odd and even powers).
POWER_VALUES = {
    "float": [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -2.25, 2.0, -3.0, 1e154, 1e308,
              -1e308, 5e-324, 1e-200, 2.0**53, math.inf, -math.inf, math.nan],
    "int": [0, 1, -1, 2, -2, 3, -7, 64, -1075, 1075],
}
POWER_CONSTS = {"float": [0.5, 2.0, -0.5, 3.0, -1.0, 1e-300, 1e999],
                "int": [0, 2, -2, 3, 1075]}


def operator_runs():
    """(operator, source, cases) of every operator."""
    for op in OPERATORS:
        yield op, module_source(op), cases(op)
    yield "**", module_source("**", POWER_CONSTS), cases("**", POWER_VALUES, POWER_CONSTS)


class FloatBodyDifferential(unittest.TestCase):
    def test_operators_over_kind_pairs_match_cpython(self):
        for op, source, runs in operator_runs():
            cpython = pycomp.python_module(source)
            want = [(name, args, outcome(lambda: cpython[name](*args)))
                    for name, args in runs]
            for label, simple, cache in FORMS:
                with self.subTest(op=op, form=label):
                    module = pycomp.compile_module(source, simple=simple, cache=cache)
                    bad = []
                    for name, args, expected in want:
                        got = outcome(lambda: lib.demand_call(module[name], *args))
                        if got != expected:
                            bad.append((name, args, got, expected))
                    self.assertEqual(bad[:5], [], "%d cases differ" % len(bad))

    def test_other_int_and_float_types_take_the_generic_body(self):
        # bool and a float subclass fail the exact-type guards of a site
        # elected for ints and floats; the outcome is still the host's.
        class F(float):
            pass

        source = "def f(a, b):\n    return a {op} b\ndef g(a, b):\n    r = a\n    r {op}= b\n    return r\n"
        runs = [(1.5, 2), (2, 1.5), (True, 2.5), (2.5, True), (F(2.5), 3), (3, F(-0.0)),
                (1.5, 0), (0, 0.0), (7.0, 2)]
        for op in ALL_OPERATORS:
            src = source.format(op=op)
            cpython = pycomp.python_module(src)
            for label, simple, cache in FORMS:
                module = pycomp.compile_module(src, simple=simple, cache=cache)
                for fn in "fg":
                    with self.subTest(op=ALL_OPERATORS[op], form=label, fn=fn):
                        got = [outcome(lambda: lib.demand_call(module[fn], *r)) for r in runs]
                        self.assertEqual(got, [outcome(lambda: cpython[fn](*r)) for r in runs])


# Loops whose float and int values are held elsewhere while they are
# operands: by a list, by a second variable, or as both operands at once.
# Were any such object rewritten to carry a result, the list, the other
# variable or a later step would show it.
HELD = '''
def main(xs, n):
    out = []
    k = 0
    while k < n:
        a = xs[k % 4]
        b = a
        a += 1
        a = a * 2.0
        c = b
        c *= c
        d = b * b - c / 2
        e = 3 * b
        e -= b
        s = b
        s += s
        out.append((a, b, c, d, e, s, xs[k % 4]))
        k += 1
    t = xs[0] + xs[1]
    t += xs[2]
    return out, xs, t
'''


# A variable whose old value takes a new result when nothing else holds it,
# while a list holds that value on every third step.
STORES = '''
def main(xs, n):
    out = []
    t = 0.0
    u = 1.0
    k = 0
    while k < n:
        x = xs[k % 4]
        t = (x * 1.5 - u) * 0.5
        if k % 3 == 0:
            out.append(t)
        u = t + x
        u -= 0.25
        w = x / 3 + t
        out.append(w - w)
        k += 1
    return out, t, u
'''


class HeldOperands(LeakCheck, unittest.TestCase):
    def test_results_land_only_in_objects_nothing_else_holds(self):
        xs = [1.5, -0.0, 3, 2**60]
        want = pycomp.python_module(STORES)["main"](xs, 40)
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(STORES, simple=simple, cache=cache)["main"]
                out, t, u = lib.demand_call(main, xs, 40)
                self.assertEqual([bits(x) for x in out + [t, u]],
                                 [bits(x) for x in want[0] + [want[1], want[2]]])

    def test_held_operands_are_never_rewritten(self):
        xs = [1.5, -0.0, 3, 2**60]
        want = pycomp.python_module(HELD)["main"](list(xs), 12)
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(HELD, simple=simple, cache=cache)["main"]
                arg = list(xs)
                got = lib.demand_call(main, arg, 12)
                self.assertEqual(repr(got), repr(want))
                self.assertEqual([bits(x) for x in arg], [bits(x) for x in xs])

    def test_float_loops_leave_nothing_allocated(self):
        source = '''
def main(n):
    zr = 0.25
    zi = -0.5
    s = 0.0
    p = 1.0
    k = 0
    while k < n:
        a = zr * zr - zi * zi + 0.1
        b = 2.0 * zr * zi + 0.2
        zr = a
        zi = b
        s += 1.0 / (2 * k + 1) - (3 * k) / 7
        p *= 4 * k * k / (4 * k * k - 1) if k else 1.0
        k += 1
    return zr, zi, s, p
'''
        want = pycomp.python_module(source)["main"](50)
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                main = pycomp.compile_module(source, simple=simple, cache=cache)["main"]
                self.assertEqual([bits(x) for x in lib.demand_call(main, 50)],
                                 [bits(x) for x in want])
                self.assertNoLeak(lambda: lib.demand_call(main, 50), repeat=300)


if __name__ == "__main__":
    unittest.main()
