"""Frames of compiled functions across calls, returns and tail calls.

A function's frame is made fresh by its first calls and taken off its
function's frame cache by later ones; a frame reset by a tail call to
another function, copied into a continuation or run under a generator
comes back by other ways. The short call, return and self tail call paths
rely on what a frame was marked with when it was made or cached, so every
one of these ways must give what the general paths give: values, the depth
at which recursion stops, the records of an error deep in a recursion, and
nothing leaked.
"""

import asyncio
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, run, spec
from tests.support import LeakCheck, native_tb
from tests.test_continuations import reset, shift

LT = lib.Compare.LT
LE = lib.Compare.LE
ADD = lib.Operand.ADD
SUB = lib.Operand.SUBTRACT
ADD_ROW = (O.OBJECT_OPERAND, (int(ADD) << 8) | 2)
CONST_B = 0x20  # CHECK_COMPARE_FAST: the right operand is a constant


def function(name, local, params, rows):
    nspec = spec(local=tuple(local))
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)),
                            code(rows, nspec, name=name))(None, namespace())


def fib_function(extra_locals=()):
    """fib(n) by two CALL_FASTs of its own-name slot 1; extra locals (never
    set) widen its namespace."""
    n, fib = 0, 1
    return function("fib", ("n", "fib") + tuple(extra_locals), ("n",), [
        (O.CHECK_COMPARE_FAST, (int(LT) | CONST_B, n, 2, "recur")),
        (O.RETURN_FAST, n),
        (O.LABEL, "recur"),
        (O.FAST_OPERAND_CONST, (SUB, n, 1, 0)),
        (O.CALL_FAST, (fib, 1, 0, 0)),
        (O.FAST_OPERAND_CONST, (SUB, n, 2, 0)),
        (O.CALL_FAST, (fib, 1, 0, 0)),
        ADD_ROW,
        (O.RETURN, 1),
    ])


def fib_py(n):
    return n if n < 2 else fib_py(n - 1) + fib_py(n - 2)


def sum_function(at_bottom, name="sum"):
    """sum(n) = n + sum(n - 1); at n <= 0 the rows `at_bottom` run (and
    leave the value of sum(0) for RETURN), with slot 2 free for them."""
    n, me = 0, 1
    return function(name, ("n", name, "k"), ("n",), [
        (O.CHECK_COMPARE_FAST, (int(LE) | CONST_B, n, 0, "rec")),
        *at_bottom,
        (O.RETURN, 1),
        (O.LABEL, "rec"),
        (O.FAST, n), (O.FAST_OPERAND_CONST, (SUB, n, 1, 0)), (O.CALL_FAST, (me, 1, 0, 0)),
        ADD_ROW,
        (O.RETURN, 1),
    ])


TOP = spec(local=("f", "a", "b", "c", "d"))


def call(f, *args):
    """f(*args) from compiled code by CALL_FAST."""
    rows = [(O.FAST, 1 + i) for i in range(len(args))] + [(O.CALL_FAST, (0, len(args), 0, 0)),
                                                           (O.RETURN, 1)]
    return run(rows, TOP, f=f, **dict(zip("abcd", args)))


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome is what is compared
        records = [(r["name"], r["pc"]) for r in getattr(exc, "__qelvani_dynchain__", [])]
        return ("raise", type(exc), str(exc), records, len(native_tb(exc)))


def boom():
    raise ValueError("deep")


class RecursionTest(LeakCheck, unittest.TestCase):
    def test_values_on_fresh_cached_and_unshaped_frames(self):
        # a new function makes its frames fresh, the same one called again
        # takes them off its cache; one with more than 64 locals is never
        # marked and takes the general paths
        kinds = {"narrow": (), "wide": tuple("x%d" % i for i in range(70))}
        for kind, extra in kinds.items():
            fib = fib_function(extra)
            for n in (0, 1, 2, 7, 16):
                with self.subTest(kind=kind, n=n):
                    self.assertEqual(call(fib_function(extra), n), fib_py(n))
                    self.assertEqual([call(fib, n) for _ in range(3)], [fib_py(n)] * 3)

    def test_recursion_error_depth_is_the_same_on_every_run(self):
        # down(n, stop) records n, then calls down(n + 1, stop) until n
        # reaches stop, or the depth limit stops it
        seen = []
        n, stop, down = range(3)
        rows = [(O.CHECK_COMPARE_FAST, (int(LT), n, stop, "done")),
                (O.CONST, seen.append), (O.FAST, n), (O.CALL, 1), (O.POP, 1),
                (O.FAST_OPERAND_CONST, (ADD, n, 1, 0)), (O.FAST, stop),
                (O.CALL_FAST, (down, 2, 0, 0)), (O.RETURN, 1),
                (O.LABEL, "done"), (O.RETURN_FAST, n)]
        depths = []
        for fresh in (True, False, False, True, False):
            if fresh:
                f = function("down", ("n", "stop", "down"), ("n", "stop"), rows)
            seen.clear()
            self.assertEqual(outcome(lambda: call(f, 0, 10 ** 9))[:2], ("raise", RecursionError))
            depths.append(len(seen))
            # the frames the error unwound serve the next calls
            self.assertEqual(call(f, 0, 50), 50)
        self.assertEqual(len(set(depths)), 1, depths)
        self.assertGreater(depths[0], 50)

    def test_error_deep_in_recursion_has_the_same_records(self):
        # sum(n) calls bottom() at n = 0, which raises while `failing` is
        # set: the error crosses n + 1 frames of sum, the same every time,
        # and the same function then returns values
        failing = [True]

        def bottom():
            if failing[0]:
                raise ValueError("deep")
            return 0
        for depth in (1, 8, 9, 40):
            f = sum_function([(O.CONST, bottom), (O.CALL, 0)])
            with self.subTest(depth=depth):
                outcomes = []
                for _ in range(4):
                    failing[0] = True
                    outcomes.append(outcome(lambda: call(f, depth)))
                    failing[0] = False
                    self.assertEqual(call(f, depth), depth * (depth + 1) // 2)
                self.assertEqual(len(set(map(repr, outcomes))), 1, outcomes)
                kind, cls, message, records, native = outcomes[0]
                self.assertEqual((kind, cls, message), ("raise", ValueError, "deep"))
                self.assertEqual(sum(1 for r in records if r[0] == "sum"), depth + 1)
                self.assertGreater(native, 0)

    def test_deep_recursion_keeps_nothing(self):
        fib = fib_function()
        self.assertNoLeak(lambda: call(fib, 12), repeat=300)  # 10^5 calls
        f = sum_function([(O.CONST, boom), (O.CALL, 0)])
        self.assertNoLeak(lambda: outcome(lambda: call(f, 20)), repeat=500)
        self.assertNoLeak(lambda: outcome(lambda: call(f, 2000)), repeat=20)


class ContinuationInRecursionTest(LeakCheck, unittest.TestCase):
    """sum(n) under a reset whose bottom level captures its continuation k
    (kept in a list) and escapes with "escaped": k(v) runs the copied frames
    on, giving n(n+1)/2 + v, as often as it is called, while the original
    function's frames go on being cached and reused."""

    def capture(self, f, n):
        rows = [*reset([(O.FAST, 1), (O.CALL_FAST, (0, 1, 0, 0))]), (O.RETURN, 1)]
        return run(rows, TOP, f=f, a=n)

    def test_resume_copies_after_the_recursion_returned(self):
        box = []
        k = 2
        at_bottom = [*shift([(O.FAST_STORE, k), (O.CONST, box.append), (O.FAST, k), (O.CALL, 1),
                             (O.POP, 1), (O.CONST, "escaped")])]
        f = sum_function(at_bottom)
        for n in (1, 5, 9, 30):
            with self.subTest(n=n):
                box.clear()
                self.assertEqual(self.capture(f, n), "escaped")
                cont = box.pop()
                resume = [(O.FAST, 0), (O.FAST, 1), (O.CALL, 1), (O.RETURN, 1)]
                for v in (0, 10, 10):
                    self.assertEqual(run(resume, TOP, f=cont, a=v), n * (n + 1) // 2 + v)
                # the function's own frames, cached meanwhile, give plain
                # recursion its values; the continuation still resumes after
                plain = sum_function([(O.CONST, 0)])
                self.assertEqual(call(plain, n), n * (n + 1) // 2)
                self.assertEqual(self.capture(f, n), "escaped")
                self.assertEqual(run(resume, TOP, f=cont, a=1), n * (n + 1) // 2 + 1)
                self.assertEqual(run(resume, TOP, f=box.pop(), a=2), n * (n + 1) // 2 + 2)

    def test_resume_inside_the_shift_body(self):
        # the shift body calls k itself: the copies run while the captured
        # frames wait under the shift, and their values reach the reset
        box = []
        at_bottom = [*shift([(O.FAST_STORE, 2), (O.FAST, 2), (O.CONST, 100), (O.CALL, 1),
                             (O.FAST, 2), (O.CONST, 1000), (O.CALL, 1), (O.BUILD_LIST, 2)])]
        f = sum_function(at_bottom)
        plain = sum_function([(O.CONST, 0)])
        for n in (1, 9, 30):
            with self.subTest(n=n):
                s = n * (n + 1) // 2
                for _ in range(3):
                    self.assertEqual(self.capture(f, n), [s + 100, s + 1000])
                    self.assertEqual(call(plain, n), s)
                    self.assertEqual(self.capture(f, 0), [100, 1000])

    def test_capture_and_resume_keep_nothing(self):
        box = []
        at_bottom = [*shift([(O.FAST_STORE, 2), (O.CONST, box.append), (O.FAST, 2), (O.CALL, 1),
                             (O.POP, 1), (O.CONST, "escaped")])]
        f = sum_function(at_bottom)
        resume = [(O.FAST, 0), (O.FAST, 1), (O.CALL, 1), (O.RETURN, 1)]

        def once():
            self.capture(f, 12)
            run(resume, TOP, f=box.pop(), a=3)
        self.assertNoLeak(once, repeat=2000)


def loop_function(name="loop", extra_locals=()):
    """loop(i, n): i when i >= n, else loop(i + 1, n) by TAIL_CALL_FAST of
    its own-name slot 2; extra locals (never set) widen its namespace."""
    i, n, me = range(3)
    return function(name, ("i", "n", name) + tuple(extra_locals), ("i", "n"), [
        (O.CHECK_COMPARE_FAST, (int(LT), i, n, "done")),
        (O.FAST_OPERAND_CONST, (ADD, i, 1, 0)),
        (O.FAST, n),
        (O.TAIL_CALL_FAST, (me, 2, 0, 0)),
        (O.LABEL, "done"),
        (O.RETURN_FAST, i),
    ])


def starter(target):
    """start(i, n): tail-calls target(i, n) (held in slot 2)."""
    return function("start", ("i", "n", "target"), ("i", "n"), [
        (O.CONST, target), (O.FAST_STORE, 2), (O.FAST, 0), (O.FAST, 1),
        (O.TAIL_CALL_FAST, (2, 2, 0, 0)),
    ])


class TailCallTest(LeakCheck, unittest.TestCase):
    def test_self_tail_calls_on_every_kind_of_frame(self):
        # loop entered fresh, off its cache, and in a frame another
        # function's tail call reset for it; then loop called plainly again.
        # A loop with more than 64 locals is never marked, and takes the
        # general paths in frames the narrow starter's calls made
        wide = tuple("x%d" % i for i in range(70))
        for n, extra in [(n, extra) for n in (0, 1, 2, 1000) for extra in ((), wide)]:
            loop = loop_function(extra_locals=extra)
            start = starter(loop)
            with self.subTest(n=n, wide=bool(extra)):
                self.assertEqual(call(loop, 0, n), n)
                self.assertEqual(call(loop, 0, n), n)
                self.assertEqual(call(start, 0, n), n)
                self.assertEqual(call(start, 0, n), n)
                self.assertEqual(call(loop, 5, n), max(5, n))
                self.assertEqual(call(fib_function(), 10), 55)

    def test_tail_calls_between_functions(self):
        # ping(i, n, other, me) tail-calls other(i + 1, n, me, other): the
        # frame is reset for each function in turn and ends in the cache of
        # the last; both are then called plainly, and loop runs in place in
        # a frame they left
        i, n, other, me = range(4)

        def alternating(name):
            return function(name, ("i", "n", "other", "me"), ("i", "n", "other", "me"), [
                (O.CHECK_COMPARE_FAST, (int(LT), i, n, "done")),
                (O.FAST_OPERAND_CONST, (ADD, i, 1, 0)), (O.FAST, n), (O.FAST, me), (O.FAST, other),
                (O.TAIL_CALL_FAST, (other, 4, 0, 0)),
                (O.LABEL, "done"), (O.RETURN_FAST, i)])
        ping, pong = alternating("ping"), alternating("pong")
        loop = loop_function()
        for count in (0, 1, 2, 3, 500):
            with self.subTest(count=count):
                for _ in range(3):
                    self.assertEqual(call(ping, 0, count, pong, ping), count)
                    self.assertEqual(call(pong, 0, count, ping, pong), count)
                    self.assertEqual(call(ping, count, count, pong, ping), count)
                    self.assertEqual(call(loop, 0, count), count)
        self.assertNoLeak(lambda: call(ping, 0, 100, pong, ping), repeat=1000)

    def test_tail_loops_keep_nothing(self):
        loop = loop_function()
        start = starter(loop)
        self.assertNoLeak(lambda: call(loop, 0, 1000), repeat=100)  # 10^5 steps
        self.assertNoLeak(lambda: call(start, 0, 100), repeat=1000)


class GeneratorFramesTest(LeakCheck, unittest.TestCase):
    """A compiled generator calling fib for each item: fib's frames return
    to the generator's frame, which moves between the generator and the
    consumer's drive at every item."""

    @staticmethod
    def generator():
        n, fib, i = range(3)
        return function("fibs", ("n", "fib", "i"), ("n", "fib"), [
            (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.LABEL, "top"),
            (O.CHECK_COMPARE_FAST, (int(LT), i, n, "end")),
            (O.FAST, i), (O.CALL_FAST, (fib, 1, 0, 0)), (O.YIELD, 1), (O.POP, 1),
            (O.FAST_INPLACE_CONST, (ADD, i, 1, 0)),
            (O.JUMP, "top"),
            (O.LABEL, "end"),
            (O.RETURN_CONST, None),
        ])

    def test_items(self):
        gen = self.generator()
        fib = fib_function()

        async def collect(n):
            return [x async for x in gen(n, fib)]
        for n in (0, 1, 12):
            with self.subTest(n=n):
                self.assertEqual(asyncio.run(collect(n)), [fib_py(i) for i in range(n)])
        # the frames the generator's calls cached serve plain calls
        self.assertEqual(call(fib, 15), fib_py(15))

        async def interleaved():
            a, b = gen(8, fib), gen(8, fib)
            out = []
            async for x in a:
                out.append((x, await b.__anext__()))
            return out
        self.assertEqual(asyncio.run(interleaved()), [(fib_py(i), fib_py(i)) for i in range(8)])


if __name__ == "__main__":
    unittest.main()
