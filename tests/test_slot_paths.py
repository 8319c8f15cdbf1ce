"""The fast-slot load and store handlers and the str append into the variable
being rebuilt: results, releases and errors as the general paths give them,
with and without cache slots.
"""

import gc
import os
import sys
import time
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec

ADD = lib.Operand.ADD
LT = lib.Compare.LT
# The sanitizer build runs on the C allocator: its realloc always moves (so an
# extension in place is a copy there) and the block counter says nothing.
SANITIZED = os.environ.get("PYTHONMALLOC") == "malloc"


def append_loop(op, store_slot=0, alias=False):
    """s = ""; i = 0; while i < n: s = s op words[i]; i += 1; return s -- as a
    simple compiler emits it (every operand pushed, the result stored by
    FAST_STORE). Slots: s, words, n, i, t. With alias, t = s before each
    append; store_slot is where the result goes."""
    s, words, n, i, t = range(5)
    body = [(O.FAST, s), (O.FAST_STORE, t)] if alias else []
    return [(O.CONST, ""), (O.CONST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, s),
            (O.CONST, 0), (O.FAST_STORE, i),
            (O.PUSH_LOOP, None),
            (O.FAST, i), (O.FAST, n), (O.CHECK_COMPARE, (LT, 2, "end", 0)),
            *body,
            (O.FAST, s), (O.FAST, words), (O.FAST, i), (O.ITEM, None),
            (op, (ADD << 8) | 2), (O.FAST_STORE, store_slot),
            (O.FAST, i), (O.CONST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, i),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
            (O.FAST, s), (O.FAST, t), (O.BUILD_LIST, 2), (O.RETURN, 1)]


SPEC5 = spec(("s", "words", "n", "i", "t"))


def run_append(rows, words, cache):
    ns = namespace(SPEC5, words=words, n=len(words), t=None)
    return drive(lib.Expression(code(rows, SPEC5, cache=cache), ns)())


class StrAppendTest(unittest.TestCase):
    WORDS = ["w%d" % (i % 37) for i in range(300)] + ["\u00e9t\u00e9", "\U0001f600", "", "end"]

    def test_append_results_and_aliases(self):
        words = self.WORDS
        joined = "0" + "".join(words)
        for op in (O.OBJECT_INPLACE, O.OBJECT_OPERAND):
            for cache in (True, False):
                with self.subTest(op=op.name, cache=cache):
                    # the plain rebuild
                    self.assertEqual(run_append(self.rows(op), words, cache)[0], joined)
                    # t holds the old string: it keeps its value
                    s, t = run_append(self.rows(op, alias=True), words, cache)[:2]
                    self.assertEqual((s, t), (joined, joined[:-3]))
                    # the result goes to another slot: s keeps its value
                    s, t = run_append(self.rows(op, store_slot=4), words, cache)[:2]
                    self.assertEqual((s, t), ("0", "0end"))

    @staticmethod
    def rows(op, store_slot=0, alias=False):
        # append_loop with s starting as a str built at run time ("0"), so
        # that the variable's string is its own and not a constant
        rows = append_loop(op, store_slot, alias)
        rows[:3] = [(O.CONST, 0), (O.OBJECT_STR, 1)]
        return rows

    def test_a_shared_string_is_never_written(self):
        # The string in s is also held by a list: the append makes a new one.
        s, words = range(2)
        base = "".join(["ab", "cd"])
        keep = [base]
        rows = [(O.FAST, s), (O.FAST, words), (O.OBJECT_INPLACE, (ADD << 8) | 2), (O.FAST_STORE, s),
                (O.FAST, s), (O.RETURN, 1)]
        nspec = spec(("s", "words"))
        for cache in (True, False):
            with self.subTest(cache=cache):
                for _ in range(40):  # past the election
                    out = run(rows, nspec, s=base, words="ef")
                self.assertEqual((out, keep[0], base), ("abcdef", "abcd", "abcd"))

    @unittest.skipIf(SANITIZED, "the sanitizer's realloc copies every time")
    def test_rebuild_is_linear(self):
        # Ten times the words cost about ten times the time, not a hundred
        # times; the bound leaves room for a loaded machine.
        def cost(count):
            words = ["word"] * count
            rows = self.rows(O.OBJECT_INPLACE)
            best = float("inf")
            for _ in range(5):
                start = time.process_time()
                out = run_append(rows, words, True)[0]
                best = min(best, time.process_time() - start)
            self.assertEqual(len(out), 1 + 4 * count)
            return best
        small, large = cost(20000), cost(200000)
        self.assertLess(large / small, 40, (small, large))

    @unittest.skipIf(SANITIZED, "no block counter under the sanitizer")
    def test_no_leak(self):
        rows = self.rows(O.OBJECT_INPLACE, alias=True)
        words = self.WORDS
        for _ in range(3):
            run_append(rows, words, True)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(20):
            run_append(rows, words, True)
        gc.collect()
        self.assertLess(sys.getallocatedblocks() - before, 10)


class Tracked:
    """Counts its deallocations."""
    dropped = 0

    def __del__(self):
        Tracked.dropped += 1


class SlotStoreTest(unittest.TestCase):
    def test_store_releases_the_last_reference(self):
        # x = Tracked(); x = 1: the old value is deallocated by the store, its
        # weak reference called, and the slot holds the new value.
        nspec = spec(("x", "r"))
        seen = []
        rows = [(O.FAST, 0), (O.CALL, 0), (O.FAST_STORE, 0),
                (O.FAST, 1), (O.FAST, 0), (O.CALL, 1), (O.POP, 1),
                (O.CONST, 1), (O.FAST_STORE, 0), (O.FAST, 0), (O.RETURN, 1)]
        Tracked.dropped = 0

        def watch(obj):
            return weakref.ref(obj, lambda _: seen.append("gone"))
        keep = []
        self.assertEqual(run(rows, nspec, x=Tracked, r=lambda o: keep.append(watch(o))), 1)
        self.assertEqual((Tracked.dropped, seen), (1, ["gone"]))

    def test_unbound_slot_and_underrun(self):
        nspec = spec(("x",))
        with self.assertRaises(NameError):
            run([(O.FAST, 0), (O.RETURN, 1)], nspec)
        # a stack underrun of the store raises instead of storing
        with self.assertRaisesRegex(RuntimeError, "^stack pop underrun$"):
            run([(O.FAST_STORE, 0), (O.RETURN_CONST, None)], nspec)

    def test_immortal_and_shared_old_values(self):
        # The store over None, a small int and a shared list keeps them alive.
        nspec = spec(("x",))
        shared = [1]
        for old in (None, 5, shared):
            with self.subTest(old=old):
                before = sys.getrefcount(old)
                self.assertEqual(run([(O.CONST, 2), (O.FAST_STORE, 0), (O.FAST, 0), (O.RETURN, 1)],
                                     nspec, x=old), 2)
                gc.collect()
                self.assertEqual(sys.getrefcount(old), before)


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if self.value is None:
            raise ValueError("no truth")
        return self.value


class BranchAndPopTest(unittest.TestCase):
    def test_jump_false_truth_table(self):
        # Each value pushed as a constant, and as a fresh result only the
        # stack holds (the sum value + 0 or value + ""), then tested.
        cases = [True, False, None, 0, 1, -5, 256, 1000, 2 ** 30, 2 ** 62, 2 ** 70, -(2 ** 70), 0.0,
                 "", "x", [], [0], Truthy(True), Truthy(False)]
        for value in cases:
            for fresh in (False, True):
                with self.subTest(value=value, fresh=fresh):
                    if fresh and isinstance(value, int) and not isinstance(value, bool):
                        push = [(O.CONST, value), (O.CONST, 0), (O.OBJECT_OPERAND, (ADD << 8) | 2)]
                    else:
                        push = [(O.CONST, value)]
                    rows = [*push, (O.JUMP_FALSE, "no"), (O.RETURN_CONST, "yes"),
                            (O.LABEL, "no"), (O.RETURN_CONST, "no")]
                    self.assertEqual(run(rows), "yes" if value else "no")

    def test_jump_false_raising_truth(self):
        with self.assertRaisesRegex(ValueError, "^no truth$"):
            run([(O.CONST, Truthy(None)), (O.JUMP_FALSE, "no"), (O.RETURN_CONST, "yes"),
                 (O.LABEL, "no"), (O.RETURN_CONST, "no")])

    def test_pop_releases_the_last_reference(self):
        # The popped value's last reference goes: it is deallocated, once.
        Tracked.dropped = 0
        self.assertEqual(run([(O.CONST, Tracked), (O.CALL, 0), (O.POP, 1), (O.RETURN_CONST, 7)]), 7)
        self.assertEqual(Tracked.dropped, 1)
        shared = Tracked()
        before = sys.getrefcount(shared)
        run([(O.CONST, shared), (O.CONST, shared), (O.POP, 2), (O.CONST, shared), (O.POP, 1),
             (O.RETURN_CONST, None)])
        self.assertEqual((sys.getrefcount(shared), Tracked.dropped), (before, 1))
        with self.assertRaisesRegex(RuntimeError, "underrun"):
            run([(O.POP, 1), (O.RETURN_CONST, None)])


if __name__ == "__main__":
    unittest.main()
