"""For-each over the host's own iterables and iterators: ranges, lists,
tuples, strs, sets, reversed lists, dict views, enumerate and zip.

An exact range iterator is stepped by the stepping opcodes themselves, and
its next value stored into a raw fast slot is written into the int the slot
already holds when nothing else holds that int. The tables here compare
every form of the step (pushed, stored by name, stored into a fast slot;
through the stepping handler and through the step fused into CONTINUE)
with the host stepping a twin of the same iterator, and programs compiled
by bench/pycomp.py with CPython running the same source.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import EQ, O, code, drive, expression, namespace, run, spec
from tests.support import REPO, LeakCheck
from tests.test_pycomp import Differential

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

NSPEC = spec(local=("x", "acc", "keep"))

STEPS = {
    "push": lambda end: [(O.ITER_NEXT, end), (O.FAST_STORE, 0)],
    "var": lambda end: [(O.ITER_NEXT_STORE_VAR, ("x", end))],
    "fast": lambda end: [(O.ITER_NEXT_STORE_FAST, (0, end))],
}

MAX = sys.maxsize
RANGES = [
    range(0), range(5), range(250, 270), range(300, 200, -7), range(-300, -250, 3),
    range(-5, 5), range(2**30 - 3, 2**30 + 3), range(2**30 + 3, 2**30 - 3, -1),
    range(2**60, 2**60 + 4), range(MAX - 10, MAX, 7), range(-MAX - 1, -MAX + 20, 9),
    range(MAX - 2, MAX + 2),  # beyond a C long: the host's long-range iterator
]


def collect_rows(source, step, fused, body=()):
    """Rows that collect the items of what `source` pushes into a list, the
    item reaching the body as slot 0 (`x`); the list is returned."""
    rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1), *source, (O.PUSH_FOREACH, None)]
    if not fused:
        rows.append((O.LABEL, "top"))
    rows += [*STEPS[step]("end"), *body, (O.FAST, 0), (O.FAST_LIST_APPEND, 1),
             (O.CONTINUE, 0) if fused else (O.JUMP, "top"),
             (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.FAST, 1), (O.RETURN, 1)]
    return rows


def variants():
    for step in STEPS:
        for fused in (True, False):
            yield step, fused


class RangeStepTest(LeakCheck, unittest.TestCase):
    def test_items_and_iterator_state_match_the_host(self):
        # After the loop the iterator is where the host's own steps leave a
        # twin: same items, same length hint, same reduction.
        for r in RANGES:
            for step, fused in variants():
                with self.subTest(r=r, step=step, fused=fused):
                    ours, twin = iter(r), iter(r)
                    self.assertEqual(run(collect_rows([(O.CONST, ours)], step, fused), NSPEC),
                                     list(twin))
                    self.assertEqual(ours.__length_hint__(), twin.__length_hint__())
                    self.assertEqual(ours.__reduce__(), twin.__reduce__())

    def test_a_broken_loop_leaves_the_iterator_where_it_stopped(self):
        # The loop breaks at the third item; the host then goes on from there.
        for r in (range(10), range(2**30 - 1, 2**30 + 9), range(MAX - 20, MAX, 3)):
            for step, fused in variants():
                with self.subTest(r=r, step=step, fused=fused):
                    it = iter(r)
                    rows = [(O.CONST, it), (O.PUSH_FOREACH, None)]
                    if not fused:
                        rows.append((O.LABEL, "top"))
                    rows += [*STEPS[step]("end"), (O.FAST, 0), (O.CONST, r[2]), EQ, (O.JUMP_FALSE, "on"),
                             (O.FAST, 0), (O.BREAK, 1), (O.LABEL, "on"),
                             (O.CONTINUE, 0) if fused else (O.JUMP, "top"),
                             (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
                    self.assertEqual(run(rows, NSPEC), r[2])
                    self.assertEqual(list(it), list(r[3:]))

    def test_an_int_held_elsewhere_is_never_rewritten(self):
        # The slot's old value is shared (with a list and another slot before
        # the loop, with `keep` after the third pass): it keeps its value
        # while the next one is stored. The items are not collected, so the
        # int of every other pass is the slot's alone.
        big = 10**6 + 1
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                held = [int(str(big))]
                ns = namespace(NSPEC)
                ns.store("x", held[0])
                ns.store("keep", held[0])
                rows = [(O.CONST, range(big + 10, big + 15)), (O.PUSH_FOREACH, None)]
                if not fused:
                    rows.append((O.LABEL, "top"))
                rows += [*STEPS[step]("end"), (O.FAST, 0), (O.CONST, big + 12), EQ,
                         (O.JUMP_FALSE, "on"), (O.FAST, 0), (O.FAST_STORE, 2), (O.LABEL, "on"),
                         (O.CONTINUE, 0) if fused else (O.JUMP, "top"),
                         (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
                run(rows, NSPEC, ns=ns)
                self.assertEqual(held, [big])
                self.assertEqual(ns.deref("keep"), big + 12)
                self.assertEqual(ns.deref("x"), big + 14)

    def test_small_ints_are_the_hosts_own(self):
        # Values the host caches are its shared objects, whatever the slot
        # held before: identity with the host's own ints holds.
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                got = run(collect_rows([(O.CONST, range(250, 262))], step, fused), NSPEC)
                self.assertEqual([v is int(str(v)) for v in got], [v <= 256 for v in got])

    def test_a_cell_slot_gives_each_closure_call_its_item(self):
        # The loop variable is boxed (a closure reads it): each pass stores
        # through the cell, never into a shared int.
        reader = lib.FunctionSpec(None, lib.FormalsSpec(()),
                                  code([(O.VAR, "x"), (O.RETURN, 1)], spec(closure=("x",))))
        rows = [(O.CONST, None), (O.FAST_STORE, 0), (O.CONST, reader), (O.BUILD_FUNCTION, ((), ())),
                (O.FAST_STORE, 2),
                *collect_rows([(O.CONST, range(10**6, 10**6 + 5))], "fast", True,
                              [(O.FAST, 2), (O.CALL, 0), (O.FAST_STORE, 0)])]
        self.assertEqual(run(rows, NSPEC), list(range(10**6, 10**6 + 5)))

    def test_blocks_stay_flat(self):
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                expr = expression(collect_rows([(O.CONST, range(10**6, 10**6 + 100))], step, fused),
                                  NSPEC)
                self.assertNoLeak(lambda: drive(expr()), repeat=1000)


# Each program returns what its loops saw; CPython runs the same source.
PROGRAMS = {
    "each iterator type, with break, continue and else": '''
def walk(it):
    seen = []
    for x in it:
        if x == 3:
            continue
        if x == 7:
            break
        seen.append(x)
    else:
        seen.append("done")
    return seen

def main():
    d = {i: -i for i in range(9)}
    xs = list(range(9))
    return [walk(range(9)), walk(range(5)), walk(xs), walk(tuple(xs)), walk(reversed(xs)),
            walk(d), walk(d.keys()), walk(d.values()), walk(x for x in xs), walk(iter(xs)),
            walk(range(10, 0, -1)), walk(range(0)), walk([]), walk(set(xs)), walk(frozenset(xs)),
            walk("a3b7c"), walk(b"ab")]
''',
    "pairs: items, enumerate and zip, unpacked": '''
def main():
    d = {"a": 1, "b": 2, "c": 3}
    xs, ys = [10, 20, 30], ["p", "q"]
    out = []
    for k, v in d.items():
        out.append((k, v))
    for i, x in enumerate(xs, 5):
        out.append((i, x))
    for x, y in zip(xs, ys):
        out.append((x, y))
    for a, b in [(1, 2), [3, 4]]:
        out.append(a + b)
    pairs = []
    for p in zip(xs, xs):
        pairs.append(p)
    return out, pairs, pairs[0] is pairs[1]
''',
    "nested loops and loop variables that escape": '''
def main():
    grid = []
    for i in range(3):
        row = []
        for j in range(i, 4):
            row.append(i * 10 + j)
        grid.append(row)
    kept = []
    last = None
    for i in range(1000, 1006):
        kept.append(i)
        if i % 2:
            last = i
    late = [lambda: i for i in range(5)]
    bound = [lambda i=i: i for i in range(5)]
    big = []
    for n in range(2**62, 2**62 + 3):
        big.append(n)
    for n in range(-10**6, -10**6 - 3, -1):
        big.append(n)
    return grid, kept, last, i, [f() for f in late], [f() for f in bound], big
''',
    "errors from the iterable and the loop body": '''
class Boom(Exception):
    pass

def gen(n):
    for i in range(n):
        if i == 2:
            raise Boom("at %d" % i)
        yield i

def main():
    out = []
    try:
        for x in gen(5):
            out.append(x)
    except Boom as e:
        out.append(str(e))
    try:
        for x in range(5):
            out.append(x)
            if x == 1:
                raise ValueError("body")
    except ValueError as e:
        out.append(str(e))
    try:
        for a, b in [(1, 2), (3,)]:
            out.append(a)
    except ValueError:
        out.append("short pair")
    try:
        for x in 5:
            pass
    except TypeError:
        out.append("not iterable")
    return out
''',
}


class CompiledLoopsTest(Differential, LeakCheck, unittest.TestCase):
    def test_programs_match_cpython(self):
        for name, source in PROGRAMS.items():
            with self.subTest(name):
                self.assertSameAsCPython(source)

    def test_blocks_stay_flat_over_the_iterator_types(self):
        source = '''
def main(n):
    d = {i: i for i in range(8)}
    xs = list(range(8))
    t = 0
    for i in range(n):
        t += i
    for k, v in d.items():
        t += v
    for i, x in enumerate(xs):
        t += i
    for x, y in zip(xs, xs):
        t += y
    for x in reversed(xs):
        t += x
    return t
'''
        main = pycomp.compile_module(source, simple=False, cache=True)["main"]
        self.assertNoLeak(lambda: lib.demand_call(main, 100), repeat=1000)


if __name__ == "__main__":
    unittest.main()
