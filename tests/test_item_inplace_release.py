"""ITEM_INPLACE at a site holding an in-place body: once the body updated the
element, the three stack operands (container, key, right operand) are
dropped top first. Each may hold the only reference to its object: a
container made by a call, a key or right operand computed on the stack.
Each must be released exactly once, after the update, and nothing leaks
over repeated runs.
"""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, namespace, spec, code

WARM = 40  # runs that elect the site's in-place body and keep it


def fn(rows, params, cache=True):
    c = code(rows + [(O.CONST, None), (O.RETURN, 1)], spec(local=tuple(params)), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(tuple(params)), c)(None, namespace())


INPLACE_ADD1 = (O.ITEM_INPLACE, (lib.Operand.ADD << 8) | 1)

# c[k + 0] += r + 0 with c made by mk(): the container's only reference is
# the stack's, and the key and right operand are fresh results when wide.
SOLE = [(O.CALL_FAST, (0, 0)), (O.FAST, 1), (O.CONST, 0), ADD, (O.FAST, 2), (O.CONST, 0),
        ADD, INPLACE_ADD1]
# mk()[k] += r: the container alone is the stack's.
SOLE_CONTAINER = [(O.CALL_FAST, (0, 0)), (O.FAST, 1), (O.FAST, 2), INPLACE_ADD1]
# c[k] += r with every operand held by a fast slot too.
HELD = [(O.FAST, 0), (O.FAST, 1), (O.FAST, 2), INPLACE_ADD1]


class Tracker:
    released = 0

    def __del__(self):
        Tracker.released += 1


class TestInplaceDrops(unittest.TestCase):
    def test_sole_references_released_once(self):
        made = []

        def mk_list():
            made.append(1)
            return [Tracker(), 5, 2**40]

        def mk_dict():
            made.append(1)
            return {"t": Tracker(), 2**40 + 1: 7, 3: 1.5}

        cases = [
            ("list, small int", mk_list, 1, 3),
            ("list, negative index, wide right", mk_list, -1, 2**50),
            ("dict, wide key", mk_dict, 2**40 + 1, 2**45),
            ("dict, float element", mk_dict, 3, 0.25),
        ]
        for cache in (True, False):
            for label, mk, k, r in cases:
                with self.subTest(label, cache=cache):
                    f = fn(SOLE, ("mk", "k", "r"), cache)
                    Tracker.released = 0
                    del made[:]
                    for _ in range(WARM):
                        self.assertIsNone(drive(f(mk, k, r)))
                    self.assertEqual(len(made), WARM)
                    self.assertEqual(Tracker.released, WARM)

    def test_values_and_references_over_repeated_runs(self):
        cases = [
            ([0, 10, 2**40], 1, 1, 10 + WARM * 2),
            ([0, 10, 2**40], -1, 2**33, 2**40 + WARM * 2 * 2**33),
            ({"a": 0.5}, "a", 0.25, 0.5 + WARM * 2 * 0.25),
            ({2**41: 3}, 2**41, 4, 3 + WARM * 2 * 4),
        ]
        for cache in (True, False):
            for c, k, r, want in cases:
                c = type(c)(c)
                with self.subTest(c=c, k=k, cache=cache):
                    f = fn(HELD, ("c", "k", "r"), cache)
                    for _ in range(WARM):
                        drive(f(c, k, r))
                    refs = sys.getrefcount(c), sys.getrefcount(k), sys.getrefcount(r)
                    blocks = sys.getallocatedblocks()
                    for _ in range(WARM):
                        drive(f(c, k, r))
                    self.assertLessEqual(sys.getallocatedblocks() - blocks, 2)
                    self.assertEqual((sys.getrefcount(c), sys.getrefcount(k),
                                      sys.getrefcount(r)), refs)
                    self.assertEqual(c[k], want)

    def test_failed_update_keeps_the_operands_for_the_unwind(self):
        # A body's miss that ends in the host's error leaves nothing dropped
        # twice: the error propagates and every operand is released once.
        f = fn(SOLE_CONTAINER, ("mk", "k", "r"))
        Tracker.released = 0
        for _ in range(WARM):
            drive(f(lambda: [Tracker(), 5], 1, 1))
        before = Tracker.released
        for r in ("s", None):
            with self.assertRaises(TypeError) as cm:
                drive(f(lambda: [Tracker(), 5], 1, r))
            del cm
        self.assertEqual(Tracker.released, before + 2)
        with self.assertRaisesRegex(IndexError, "list index out of range"):
            drive(f(lambda: [Tracker(), 5], 2, 1))
        self.assertEqual(Tracker.released, before + 3)


if __name__ == "__main__":
    unittest.main()
