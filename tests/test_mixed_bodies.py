"""The float bodies over a float and an int in either order: every site kind
gives the host operator's value, type and error, with and without cache
slots, while the site stays elected over such pairs; ints that a double does
not hold exactly go to the generic body. No operand is rewritten.
"""

import math
import operator
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace
import tests.test_electors as electors
from tests.test_electors import SP, outcome

FLOAT_OPS = [
    ("ADD", operator.add, operator.iadd), ("SUBTRACT", operator.sub, operator.isub),
    ("MULTIPLY", operator.mul, operator.imul), ("MODULO", operator.mod, operator.imod),
    ("TRUE_DIVIDE", operator.truediv, operator.itruediv),
    ("FLOOR_DIVIDE", operator.floordiv, operator.ifloordiv),
]
INTS = [0, 1, -1, 3, -7, 1000, 2**30, -2**30, 2**53 - 1, -(2**53 - 1), 2**53, 2**53 + 1,
        -(2**53) - 1, 2**62, 2**63 - 1, -2**63, 2**64, 10**400]
FLOATS = [0.0, -0.0, 1.5, -2.5, 0.1, 1e16, 1e308, math.inf, -math.inf, math.nan]
PAIRS = [(f, i) for f in FLOATS for i in INTS] + [(i, f) for i in INTS for f in FLOATS]


def inplace_rows(op, const=None):
    """a op= b through the fast-slot in-place sites (b on the stack, or the
    constant), returning a."""
    o = lib.Operand[op]
    if const is None:
        return [(O.FAST, 1), (O.FAST_INPLACE, (o, 0)), (O.FAST, 0), (O.RETURN, 1)]
    return [(O.FAST_INPLACE_CONST, (o, 0, const)), (O.FAST, 0), (O.RETURN, 1)]


class MixedDifferential(unittest.TestCase):
    check_site = electors.ElectorDifferential.check_site

    def test_stack_and_fast_sites(self):
        for name, fn, ifn in FLOAT_OPS:
            for site in ("pair", "pair_temp", "operand_fast", "fast_operand_fast"):
                with self.subTest(site=site, op=name):
                    self.check_site(site, name, fn, PAIRS)
            with self.subTest(site="inplace", op=name):
                self.check_site("inplace", name, ifn, PAIRS)

    def test_constant_sites(self):
        for name, fn, _ in FLOAT_OPS:
            for const in [3, -7, 0, 2**53 - 1, 2**53 + 1, 2**63 - 1, 1.5, -0.0, math.nan]:
                lefts = FLOATS if type(const) is int else INTS
                ps = [(a, const) for a in lefts]
                for site in ("operand_const", "fast_operand_const"):
                    with self.subTest(site=site, op=name, const=const):
                        self.check_site(site, name, fn, ps, const,
                                        expect_fn=lambda a, b, c=const: fn(a, c))

    def test_fast_inplace_sites(self):
        for name, _, ifn in FLOAT_OPS:
            for cache in (True, False):
                with self.subTest(op=name, cache=cache):
                    c = code(inplace_rows(name), SP, cache=cache)
                    for a, b in PAIRS:
                        want = outcome(ifn, a, b)
                        got = outcome(lambda: drive(lib.Expression(c, namespace(SP, a=a, b=b))()))
                        self.assertEqual(got, want, (a, b))
                    for const in (3, 2**53 + 1, 1.5):
                        cc = code(inplace_rows(name, const), SP, cache=cache)
                        for a in (FLOATS if type(const) is int else INTS):
                            want = outcome(ifn, a, const)
                            got = outcome(lambda: drive(lib.Expression(cc, namespace(SP, a=a))()))
                            self.assertEqual(got, want, (a, const))

    def test_the_int_is_never_rewritten(self):
        # acc = 0.5; acc += i over a loop: the float is the slot's own and is
        # rewritten in place; the int i, shared with the loop, keeps its value.
        i = 10**6 + 1
        rows = [(O.CONST, 0.25), (O.CONST, 0.25), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2),
                (O.FAST_STORE, 0)]
        rows += [(O.FAST, 1), (O.FAST_INPLACE, (lib.Operand.ADD, 0))] * 40
        rows += [(O.FAST, 0), (O.RETURN, 1)]
        for cache in (True, False):
            ns = namespace(SP, b=i)
            self.assertEqual(drive(lib.Expression(code(rows, SP, cache=cache), ns)()), 0.5 + 40 * i)
            self.assertEqual(i, 10**6 + 1)


if __name__ == "__main__":
    unittest.main()
