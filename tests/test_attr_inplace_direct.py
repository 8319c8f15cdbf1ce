"""ATTR_INPLACE's direct path and its fallbacks, against the host.

`o.a op= r` with the object and the right operand on the stack: after the
first run fills the FIELD slot, one-digit ints under + and -, and floats
under +, - and *, are computed in the handler and written where the
attribute lives; an int or float that only its place holds is rewritten in
place. Every other shape (other operators, wide ints, bools and subclasses,
mixed types, an instance whose dictionary has been made, a class changed
after caching, two right operands) takes the general path. Dict-backed
instances take the dictionary hint, which reads the value through the
entry it remembers. Each outcome must be the host's, with and without cache
slots, and nothing may leak.
"""

import math
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.test_field_cache import DictBacked, Plain, Slotted, opcount, outcome


def site(opname, cache=True, count=1, name="a", fast=False):
    """f(o, r...): o.a op= r (ATTR_INPLACE over the stack, or with `fast`
    FAST_ATTR_INPLACE on the variable), then o.a."""
    params = ("o",) + tuple("r%d" % i for i in range(count))
    if fast:
        rows = [(O.FAST, i) for i in range(1, len(params))]
        rows.append((O.FAST_ATTR_INPLACE, (opcount(opname, count), 0, name)))
    else:
        rows = [(O.FAST, i) for i in range(len(params))]
        rows.append((O.ATTR_INPLACE, (opcount(opname, count), name)))
    rows += [(O.FAST_ATTR, (0, name)), (O.RETURN, 1)]
    c = code(rows, spec(local=params), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(params), c)(None, namespace())


KINDS = (Plain, Slotted, DictBacked)
OPS = (("ADD", operator.iadd), ("SUBTRACT", operator.isub), ("MULTIPLY", operator.imul),
       ("FLOOR_DIVIDE", operator.ifloordiv))
INTS = (0, 1, -1, 5, -5, -6, 250, 255, 256, 257, 1000, -1000, 2**30 - 1, -(2**30 - 1), 2**30,
        2**62, 2**63)
FLOATS = (0.0, -0.0, 1.5, -2.25, 1e308, math.inf, -math.inf, math.nan)


class TestDirectAgainstHost(unittest.TestCase):
    def test_tables(self):
        for opname, fn in OPS:
            for cls in KINDS:
                with self.subTest(op=opname, cls=cls.__name__):
                    f, g = site(opname), site(opname, cache=False)
                    drive(f(cls(1), 1))  # fills the slot
                    cases = [(a, b) for a in INTS for b in (1, -1, 6, 255, 2**29, 2**30, 0)]
                    cases += [(a, b) for a in FLOATS for b in (1.0, -0.0, 0.5, math.nan, -math.inf)]
                    for start, right in cases:
                        h = cls(start)
                        want = outcome(lambda: fn(h.a, right))
                        for k in (f, g):
                            o = cls(start)
                            self.assertEqual(outcome(lambda: drive(k(o, right))), want,
                                             (start, right))
                            if want[0] == "value":
                                self.assertEqual(outcome(lambda: o.a), want)

    def test_shapes_outside_the_direct_path(self):
        class MyInt(int):
            pass

        class MyFloat(float):
            pass
        f = site("ADD")
        for _ in range(3):
            drive(f(Plain(1), 1))
        for start, right in [(True, 1), (1, True), (MyInt(5), 1), (5, MyInt(1)), (1, 2.5),
                             (1.5, 1), (MyFloat(1.5), 1.0), (1.5, MyFloat(1.0)), ("x", "y"),
                             ([1], [2]), (None, 1)]:
            o = Plain(start if not isinstance(start, list) else list(start))
            h = start if not isinstance(start, list) else list(start)
            want = outcome(lambda: operator.iadd(h, right))
            self.assertEqual(outcome(lambda: drive(f(o, right))), want, (start, right))

    def test_two_right_operands_take_the_general_path(self):
        f = site("ADD", count=2)
        for cls in KINDS:
            o = cls(3)
            for _ in range(4):
                drive(f(o, 2, 5))
            self.assertEqual(o.a, 31)

    def test_unset_slot_and_missing_attribute_raise_as_the_host(self):
        f = site("ADD")
        drive(f(Slotted(1), 1))
        o = Slotted(1)
        del o.a
        want = outcome(lambda: operator.iadd(Slotted.a.__get__(o), 1))
        self.assertEqual(outcome(lambda: drive(f(o, 1))), want)
        p = Plain(1)
        drive(f(p, 1))
        del p.a
        self.assertEqual(outcome(lambda: drive(f(p, 1))),
                         ("raise", AttributeError, "'Plain' object has no attribute 'a'"))

    def test_instance_dictionary_made_after_caching(self):
        f = site("ADD")
        o = Plain(300)
        drive(f(o, 1))
        d = o.__dict__
        self.assertEqual(drive(f(o, 1)), 302)
        self.assertEqual(d["a"], 302)
        o.__dict__ = {"a": 10}
        self.assertEqual(drive(f(o, 5)), 15)

    def test_class_changed_after_caching(self):
        class K:
            def __init__(self):
                self.a = 1000
        f = site("ADD")
        o = K()
        drive(f(o, 1))
        K.a = property(lambda self: 7, lambda self, v: setattr(self, "seen", v))
        self.assertEqual(drive(f(o, 1)), 7)
        self.assertEqual(o.seen, 8)
        del K.a

        class K2(K):
            pass
        o2 = K()
        drive(f(o2, 1))
        o2.__class__ = K2
        self.assertEqual(drive(f(o2, 2)), 1003)
        K2.__init__ = lambda self: None  # a new version tag for K2
        self.assertEqual(drive(f(o2, 2)), 1005)

    def test_shared_values_are_never_rewritten(self):
        f = site("ADD")
        big, flt = 10**6, 2.5
        for cls in (Plain, Slotted):
            o = cls(big)
            drive(f(o, 1))
            self.assertEqual(big, 10**6)
            self.assertEqual(o.a, 10**6 + 1)
            o = cls(flt)
            drive(f(o, 1.0))
            self.assertEqual(flt, 2.5)
            self.assertEqual(o.a, 3.5)
            o = cls(255)
            drive(f(o, 1))
            self.assertIs(o.a, 256)
            o = cls(300)
            drive(f(o, -100))
            self.assertIs(o.a, 200)  # a shared small int, not a rewritten one

    def test_right_operand_is_the_attribute_value(self):
        rows = [(O.FAST, 0), (O.FAST_ATTR, (0, "a")),
                (O.ATTR_INPLACE, (opcount("ADD", 1), "a")), (O.FAST_ATTR, (0, "a")),
                (O.RETURN, 1)]
        c = code(rows, spec(local=("o",)))
        g = lib.FunctionSpec("g", lib.FormalsSpec(("o",)), c)(None, namespace())
        for cls in (Plain, Slotted):
            for start in (3, 100, 10**6, 2.5):
                o = cls(start)
                o.a += 0 * start  # a value only the attribute holds
                drive(g(cls(start)))
                self.assertEqual(drive(g(o)), start * 2, (cls.__name__, start))
                self.assertEqual(drive(g(o)), start * 4, (cls.__name__, start))

    def test_sole_holder_rewritten_and_nothing_allocated(self):
        f = site("ADD")
        for cls in (Plain, Slotted):
            for start, right in ((10**5, 3), (0.5, 1.5)):
                o = cls(start)
                o.a += right  # a value only the attribute holds
                drive(f(o, right))
                held = id(o.a)
                drive(f(o, right))
                self.assertEqual(id(o.a), held)  # rewritten where it lies
                before = sys.getallocatedblocks()
                for _ in range(2000):
                    drive(f(o, right))
                after = sys.getallocatedblocks()
                self.assertLess(after - before, 10, (cls.__name__, start))
                self.assertEqual(o.a, start + 2003 * right)

    def test_references_balanced(self):
        f = site("ADD")
        for cls in KINDS:
            o = cls(1000)
            right = 12345
            drive(f(o, right))
            rc_o, rc_r = sys.getrefcount(o), sys.getrefcount(right)
            for _ in range(200):
                drive(f(o, right))
            self.assertEqual(sys.getrefcount(o), rc_o)
            self.assertEqual(sys.getrefcount(right), rc_r)

    def test_object_held_only_by_the_stack_is_released(self):
        freed = []

        class Tracked:
            def __init__(self):
                self.a = 5000

            def __del__(self):
                freed.append(self.a)
        rows = [(O.FAST, 0), (O.CALL, 0), (O.CONST, 7),
                (O.ATTR_INPLACE, (opcount("ADD", 1), "a")), (O.CONST, None), (O.RETURN, 1)]
        c = code(rows, spec(local=("cls",)))
        g = lib.FunctionSpec("g", lib.FormalsSpec(("cls",)), c)(None, namespace())
        for _ in range(3):
            drive(g(Tracked))
        self.assertEqual(freed, [5007] * 3)


class TestDictHint(unittest.TestCase):
    """The dictionary hint of ATTR_INPLACE's FIELD slot; the same cases run
    for FAST_ATTR_INPLACE, whose generic body takes the hint too."""
    fast = False

    def site(self, opname, **kw):
        return site(opname, fast=self.fast, **kw)

    def test_update_consumes_exactly_its_stack_operands(self):
        # A value pushed before the update is what RETURN finds after it, on
        # the hint's path, the direct path and the general path alike.
        if self.fast:
            rows = [(O.CONST, "below"), (O.FAST, 1),
                    (O.FAST_ATTR_INPLACE, (opcount("ADD", 1), 0, "a"))]
        else:
            rows = [(O.CONST, "below"), (O.FAST, 0), (O.FAST, 1),
                    (O.ATTR_INPLACE, (opcount("ADD", 1), "a"))]
        c = code(rows + [(O.RETURN, 1)], spec(local=("o", "r")))
        f = lib.FunctionSpec("f", lib.FormalsSpec(("o", "r")), c)(None, namespace())
        for cls in KINDS:
            for start, right, want in [(1, 2, 7), (2**40, 1, 2**40 + 3), (0.5, 0.25, 1.25),
                                       ("s", "t", "sttt")]:
                with self.subTest(cls=cls.__name__, start=start):
                    o = cls(start)
                    for _ in range(3):
                        self.assertEqual(drive(f(o, right)), "below")
                    self.assertEqual(o.a, want)

    def test_entry_moved_replaced_and_non_str_keys(self):
        f = self.site("ADD")
        o = DictBacked(1)
        for _ in range(3):
            drive(f(o, 1))
        self.assertEqual(o.a, 4)
        # The entry moves: deleted and added again after other keys.
        d = o.__dict__
        del d["a"]
        d["b"] = 1
        d["a"] = 100
        self.assertEqual(drive(f(o, 1)), 101)
        self.assertEqual(drive(f(o, 1)), 102)
        # Another dictionary in place of the first, with a non-str key.
        o.__dict__ = {1: "x", "a": 7}
        self.assertEqual(drive(f(o, 1)), 8)
        o.__dict__ = {"a": 1.5}
        self.assertEqual(drive(f(o, 1.0)), 2.5)
        del o.__dict__["a"]
        self.assertEqual(outcome(lambda: drive(f(o, 1))),
                         ("raise", AttributeError, "'DictBacked' object has no attribute 'a'"))

    def test_equal_key_that_is_not_the_name_object(self):
        f = self.site("ADD", name="count")
        o = DictBacked(1)
        o.__dict__ = {"count": 1}
        drive(f(o, 1))
        key = "".join(["co", "unt"])  # equal, but another str object
        self.assertIsNot(key, "count")
        o.__dict__ = {key: 40}
        self.assertEqual(drive(f(o, 2)), 42)
        self.assertEqual(drive(f(o, 2)), 44)
        self.assertEqual(o.__dict__, {"count": 44})

    def test_operators_and_types_against_host(self):
        class MyDict(dict):
            pass
        for opname, fn in OPS:
            f, g = self.site(opname), self.site(opname, cache=False)
            drive(f(DictBacked(1), 1))
            for start, right in [(5, 3), (2**30 - 1, 1), (-(2**30 - 1), -1), (2**40, 1),
                                 (1.5, 2.0), (1e308, 1e308), (1, 1.0), (True, 1), ("s", "t")]:
                h = DictBacked(start)
                want = outcome(lambda: fn(h.a, right))
                for k in (f, g):
                    o = DictBacked(start)
                    self.assertEqual(outcome(lambda: drive(k(o, right))), want,
                                     (opname, start, right))
                    if want[0] == "value":
                        self.assertEqual(outcome(lambda: o.__dict__["a"]), want)
            o = DictBacked(0)
            o.__dict__ = MyDict(a=6)
            self.assertEqual(outcome(lambda: drive(f(o, 2))), outcome(lambda: fn(6, 2)))
            self.assertIs(type(o.__dict__), MyDict)

    def test_references_and_blocks_flat(self):
        f = self.site("ADD")
        o = DictBacked(0)
        for _ in range(10):
            drive(f(o, 1))
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(o, 1))
        self.assertLess(sys.getallocatedblocks() - before, 10)
        self.assertEqual(o.a, 2010)
        right = 10**5 + 1
        drive(f(o, 7))
        rc_o, rc_d, rc_r = sys.getrefcount(o), sys.getrefcount(o.__dict__), sys.getrefcount(right)
        for _ in range(100):
            drive(f(o, right))
        self.assertEqual((sys.getrefcount(o), sys.getrefcount(o.__dict__), sys.getrefcount(right)),
                         (rc_o, rc_d, rc_r))


class TestFastDictHint(TestDictHint):
    fast = True


if __name__ == "__main__":
    unittest.main()
