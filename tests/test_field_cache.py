"""The FIELD inline cache of the attribute sites and the typed bodies of
FAST_ATTR_INPLACE.

A site is assembled once and run many times (more than the 256 generic runs
after which FAST_ATTR_INPLACE elects its typed bodies) over instances of
plain, `__slots__` and dict-backed classes, with descriptors, `__getattr__`,
replaced `__dict__`, classes mutated between runs and `__class__` assigned.
Every outcome must be the host's own: the value and its type, or the
exception type and message, with and without cache slots.
"""

import math
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, function

RUNS = 300  # past the 256th generic run, so a typed body serves the rest

OPERATORS = [
    ("ADD", operator.iadd), ("SUBTRACT", operator.isub), ("MULTIPLY", operator.imul),
    ("MODULO", operator.imod), ("BIT_AND", operator.iand), ("BIT_OR", operator.ior),
    ("BIT_XOR", operator.ixor), ("BIT_LEFT", operator.ilshift),
    ("BIT_RIGHT", operator.irshift), ("TRUE_DIVIDE", operator.itruediv),
    ("FLOOR_DIVIDE", operator.ifloordiv), ("MATRIX_MULTIPLY", operator.imatmul),
    ("POWER", operator.ipow),
]


def opcount(name, count):
    return (lib.Operand[name] << 8) | count


def inplace_fn(opname, cache=True):
    """f(o, r): o.a op= r, then returns o.a (FAST_ATTR_INPLACE, FAST_ATTR)."""
    from tests.qelasm import code, namespace, spec
    rows = [(O.FAST, 1), (O.FAST_ATTR_INPLACE, (opcount(opname, 1), 0, "a")),
            (O.FAST_ATTR, (0, "a")), (O.RETURN, 1)]
    c = code(rows, spec(local=("o", "r")), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o", "r")), c)(None, namespace())


def rows_fn(rows, params, cache=True):
    from tests.qelasm import code, namespace, spec
    c = code(rows, spec(local=tuple(params)), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(tuple(params)), c)(None, namespace())


def outcome(call):
    try:
        v = call()
        return ("value", type(v), v if not (isinstance(v, float) and math.isnan(v)) else "nan")
    except Exception as exc:
        return ("raise", type(exc), str(exc))


class Plain:
    def __init__(self, a):
        self.a = a


class Slotted:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a


class DictBacked:
    def __init__(self, a):
        self.__dict__ = {"a": a}


KINDS = [Plain, Slotted, DictBacked]

INTS = [0, 1, -1, 3, -7, 255, 256, 257, -5, -6, 1000, 2**30, 2**62 - 1, 2**62, 2**63 - 1,
        -2**63, 2**63, 2**64]
FLOATS = [0.0, -0.0, 1.5, -2.25, 1e300, math.inf, -math.inf, math.nan]


class TestInplaceBodies(unittest.TestCase):
    def check_site(self, opname, fn, cls, pairs):
        """Runs each (start, right) pair many times at one site, against the
        host's in-place operator on an instance of the same class."""
        f = inplace_fn(opname)
        g = inplace_fn(opname, cache=False)
        for start, right in pairs:
            for run in range(3):
                o1, o2, o3 = cls(start), cls(start), cls(start)

                def host():
                    o3.a = fn(o3.a, right)
                    return o3.a
                want = outcome(host)
                got = outcome(lambda: drive(f(o1, right)))
                self.assertEqual(got, want, (opname, cls.__name__, start, right))
                self.assertEqual(outcome(lambda: drive(g(o2, right))), want)

    def warm(self, f, cls, start, right):
        for _ in range(RUNS):
            outcome(lambda: drive(f(cls(start), right)))

    def test_int_and_float_tables(self):
        for opname, fn in OPERATORS:
            for cls in KINDS:
                with self.subTest(op=opname, cls=cls.__name__):
                    f = inplace_fn(opname)
                    self.warm(f, cls, 3, 2)
                    g = inplace_fn(opname)
                    self.warm(g, cls, 3.5, 2.0)
                    for start in INTS:
                        rights = (1, 2, -3, 0, 5) if opname == "POWER" else (
                            1, 2, -3, 0, 63, 64, 2**31, 2**63)
                        for right in rights:
                            o, h = cls(start), cls(start)
                            want = outcome(lambda: fn(h.a, right))
                            got = outcome(lambda: drive(f(o, right)))
                            self.assertEqual(got, want, (start, right))
                    for start in FLOATS:
                        for right in (1.0, -0.0, 0.0, 3.5, math.nan, math.inf):
                            o, h = cls(start), cls(start)
                            want = outcome(lambda: fn(h.a, right))
                            got = outcome(lambda: drive(g(o, right)))
                            self.assertEqual(got, want, (start, right))

    def test_mixed_types_miss_and_stay_exact(self):
        class MyInt(int):
            pass
        f = inplace_fn("ADD")
        self.warm(f, Plain, 1, 1)
        for start, right in [(True, 1), (MyInt(5), 1), (1, 2.5), (1.5, 1), ("x", 1),
                             ([1], [2]), (1, MyInt(2)), (3, 4)]:
            o = Plain(start)
            want = outcome(lambda: operator.iadd(start if not isinstance(start, list)
                                                  else list(start), right))
            self.assertEqual(outcome(lambda: drive(f(o, right))), want, (start, right))

    def test_result_written_in_place_only_when_sole_holder(self):
        f = inplace_fn("ADD")
        self.warm(f, Plain, 1000, 1)
        o = Plain(int("1000000"))
        before = o.a
        ident = id(before)
        del before
        drive(f(o, 1))
        self.assertEqual(id(o.a), ident)  # the sole int was rewritten
        self.assertEqual(o.a, 10**6 + 1)
        shared = int("10000000")
        o = Plain(shared)
        drive(f(o, 1))
        self.assertEqual(shared, 10**7)  # a shared int is never written
        self.assertEqual(o.a, 10**7 + 1)
        o = Plain(255)
        drive(f(o, 1))
        self.assertIs(o.a, 256)

    def test_str_add(self):
        for cls in KINDS:
            with self.subTest(cls=cls.__name__):
                f = inplace_fn("ADD")
                self.warm(f, cls, "a", "b")
                keep = "x" * 10
                o = cls(keep)
                for _ in range(5):
                    drive(f(o, "yz"))
                self.assertEqual(o.a, "x" * 10 + "yz" * 5)
                self.assertEqual(keep, "x" * 10)

    def test_class_mutated_or_reassigned(self):
        f = inplace_fn("ADD")
        self.warm(f, Plain, 1, 1)

        class Other:
            def __init__(self, a):
                self.a = a
        o = Plain(1)
        o.__class__ = Other
        self.assertEqual(drive(f(o, 1)), 2)

        class Prop:
            def __init__(self, a):
                self._a = a
            a = property(lambda s: s._a * 10, lambda s, v: setattr(s, "_a", v))
        class Mut:
            def __init__(self, a):
                self.a = a
        g = inplace_fn("ADD")
        self.warm(g, Mut, 1, 1)
        Mut.a = property(lambda s: 100, lambda s, v: None)  # now a data descriptor
        self.assertEqual(drive(g(Mut.__new__(Mut), 1)), 100)
        del Mut.a
        m = Mut(5)
        self.assertEqual(drive(g(m, 1)), 6)
        self.assertEqual(drive(g(Prop(2), 1)), 210)

    def test_dict_made_or_replaced(self):
        f = inplace_fn("ADD")
        self.warm(f, Plain, 1, 1)
        o = Plain(1)
        d = o.__dict__  # a dictionary now exists for the inline values
        drive(f(o, 1))
        self.assertEqual(d["a"], 2)
        o.__dict__ = {"a": 40}
        self.assertEqual(drive(f(o, 2)), 42)
        self.assertEqual(o.__dict__, {"a": 42})

    def test_absent_and_getattr(self):
        f = inplace_fn("ADD")
        self.warm(f, Slotted, 1, 1)
        o = Slotted.__new__(Slotted)
        self.assertEqual(outcome(lambda: drive(f(o, 1))), outcome(lambda: o.a))
        self.assertEqual(outcome(lambda: o.a)[1], AttributeError)

        class Hook:
            def __getattr__(self, name):
                return 7
        g = inplace_fn("ADD")
        for _ in range(RUNS):
            self.assertEqual(drive(g(Hook(), 1)), 8)

    def test_inplace_method_deletes_attribute(self):
        class Deleter:
            def __init__(self, owner):
                self.owner = owner

            def __iadd__(self, other):
                del self.owner.a
                return 5
        f = inplace_fn("ADD")
        self.warm(f, Plain, 1, 1)
        o = Plain(0)
        o.a = Deleter(o)
        self.assertEqual(drive(f(o, 1)), 5)
        self.assertEqual(o.a, 5)

    def test_allocations_flat(self):
        f = inplace_fn("ADD")
        o = Plain(1000)
        for _ in range(RUNS):
            drive(f(o, 1))
        o.a = 10**6
        g = inplace_fn("ADD")
        for _ in range(RUNS):
            drive(g(o, 1.0)) if False else None
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(o, 1))
        self.assertLess(abs(sys.getallocatedblocks() - before), 50)


class TestFieldLoadsAndStores(unittest.TestCase):
    """Loads and stores through the FIELD slot over the class shapes the cache
    must refuse or follow."""

    def load_store(self, cache):
        # o.a = r; return o.a
        return rows_fn([(O.FAST, 1), (O.FAST_ATTR_STORE, (0, "a")), (O.FAST_ATTR, (0, "a")),
                        (O.RETURN, 1)], ("o", "r"), cache)

    def test_shapes(self):
        class Desc:
            def __get__(self, obj, tp):
                return "desc"

            def __set__(self, obj, v):
                obj.__dict__["seen"] = v

        class WithDesc:
            a = Desc()

        class RO:
            __slots__ = ("a",)

        class Getattribute:
            def __getattribute__(self, name):
                return "hooked"

        class Sub(Slotted):
            pass

        cases = [(Plain, lambda: Plain(0)), (Slotted, lambda: Slotted(0)),
                 (Sub, lambda: Sub(0)), (DictBacked, lambda: DictBacked(0)),
                 (WithDesc, WithDesc), (Getattribute, Getattribute)]
        for cache in (True, False):
            f = self.load_store(cache)
            for rounds in range(20):
                for cls, make in cases:
                    with self.subTest(cls=cls.__name__, cache=cache):
                        o = make()
                        want = "desc" if cls is WithDesc else "hooked" if cls is Getattribute else rounds
                        self.assertEqual(drive(f(o, rounds)), want)

    def test_type_mutation_is_seen(self):
        f = rows_fn([(O.FAST_ATTR, (0, "a")), (O.RETURN, 1)], ("o",))

        class C:
            def __init__(self):
                self.a = 1
        o = C()
        for _ in range(10):
            self.assertEqual(drive(f(o)), 1)
        C.a = property(lambda s: "prop")
        self.assertEqual(drive(f(o)), "prop")
        del C.a
        self.assertEqual(drive(f(o)), 1)
        o.__class__ = type("D", (), {"a": property(lambda s: "D")})
        self.assertEqual(drive(f(o)), "D")


if __name__ == "__main__":
    unittest.main()
