"""Deep delegation: stacks of compiled generators each delegating to the next
with YIELD_FROM, the innermost yields passed straight to the outermost
consumer. Every case is checked against the same stack of Python generators
with `yield from`: values, sends, throws and closes reaching each depth,
delegates that return or raise, a delegate stepped directly while it is
delegated to, and consumers that drop the stack midway."""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

END = [(O.RETURN_CONST, None)]


def compiled(rows, params=(), name="gen", local=()):
    c = code(rows, spec(local=tuple(params) + tuple(local)), name=name)
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), c)(None, namespace())


# leaf(n, log): yields 0..n-1, appending each value sent back to log.
def _leaf_rows():
    n, log, i = range(3)
    return [(O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.LABEL, "top"),
            (O.CHECK_COMPARE_FAST, (lib.Compare.LT, i, n, "done")),
            (O.FAST, i), (O.YIELD, 1), (O.FAST_LIST_APPEND, log),
            (O.FAST_INPLACE_CONST, (lib.Operand.ADD, i, 1, 0)),
            (O.JUMP, "top"),
            (O.LABEL, "done"),
            (O.RETURN_CONST, "leaf-return")]


LEAF = compiled(_leaf_rows(), params=("n", "log"), local=("i",), name="leaf")


def py_leaf(n, log):
    i = 0
    while i < n:
        log.append((yield i))
        i += 1
    return "leaf-return"


# relay(d, log, k): try: yield from d; finally: log.append(k); then yields ("after", k).
def _relay_rows():
    d, log, k = range(3)
    return [(O.PUSH_FINALLY, "fin"),
            (O.FAST, d), (O.YIELD_FROM, None),
            (O.CONST, None), (O.CLEAR_FINALLY, None),
            (O.LABEL, "fin"),
            (O.FAST, k), (O.FAST_LIST_APPEND, log),
            (O.POP_FINALLY, None), (O.POP, 1),
            (O.CONST, "after"), (O.FAST, k), (O.YIELD, 2), (O.POP, 1),
            (O.RETURN_CONST, None)]


RELAY = compiled(_relay_rows(), params=("d", "log", "k"), name="relay")


def py_relay(d, log, k):
    try:
        yield from d
    finally:
        log.append(k)
    yield ("after", k)


# catcher(d, log, k): delegates inside a try catching ValueError, which it
# records and answers with ("caught", k); then yields ("after", k).
def _catcher_rows():
    d, log, k = range(3)
    return [(O.PUSH_TRY, "handler"),
            (O.FAST, d), (O.YIELD_FROM, None),
            (O.CONST, None), (O.CLEAR_TRY, None), (O.JUMP, "out"),
            (O.LABEL, "handler"),
            (O.FAST, k), (O.FAST_LIST_APPEND, log),
            (O.CONST, "caught"), (O.FAST, k), (O.YIELD, 2),
            (O.LABEL, "out"),
            (O.POP_TRY, None), (O.POP, 1),
            (O.CONST, "after"), (O.FAST, k), (O.YIELD, 2), (O.POP, 1),
            (O.RETURN_CONST, None)]


CATCHER = compiled(_catcher_rows(), params=("d", "log", "k"), name="catcher")


def py_catcher(d, log, k):
    try:
        yield from d
    except ValueError:
        log.append(k)
        yield ("caught", k)
    yield ("after", k)


def stack(n, depth, log, *, qel=True, catch_at=None, leaf=None, sent=None):
    """A leaf under `depth` delegating generators (level 1 the innermost);
    the level `catch_at` catches ValueError, the others log their finally.
    The leaf logs what is sent to it in `sent`."""
    sent = [] if sent is None else sent
    g = leaf if leaf is not None else (LEAF if qel else py_leaf)(n, sent)
    for k in range(1, depth + 1):
        if k == catch_at:
            g = (CATCHER if qel else py_catcher)(g, log, k)
        else:
            g = (RELAY if qel else py_relay)(g, log, k)
    return g


def _consumer_rows():
    # for x in g: cb(x); out.append(x)
    g, out, cb, x = range(4)
    return [(O.FAST, g), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "done", 0, 0)),
            (O.FAST, x), (O.CALL_FAST, (cb, 1, 0, 0)), (O.POP, 1),
            (O.FAST, x), (O.FAST_LIST_APPEND, out),
            (O.CONTINUE, 0),
            (O.LABEL, "done"),
            (O.POP_FOREACH, None), (O.POP, 1),
            (O.RETURN_FAST, out)]


CONSUMER = compiled(_consumer_rows(), params=("g", "out", "cb"), local=("x",), name="consume")


def compiled_for_each(g, cb=lambda x: None):
    """The items of g as a compiled for-each takes them, cb called with each
    while the stack is parked between steps."""
    return drive(CONSUMER(g, [], cb))


def py_for_each(g, cb=lambda x: None):
    out = []
    for x in g:
        cb(x)
        out.append(x)
    return out


class DeepValuesTest(unittest.TestCase):
    def test_values_and_ends_through_every_depth(self):
        for depth in (1, 2, 5, 12):
            for consume in ("compiled", "host"):
                with self.subTest(depth=depth, consumer=consume):
                    log, py_log = [], []
                    expected = py_for_each(stack(4, depth, py_log, qel=False))
                    g = stack(4, depth, log)
                    got = compiled_for_each(g) if consume == "compiled" else list(g)
                    self.assertEqual(got, expected)
                    self.assertEqual(log, py_log)

    def test_outer_return_value_and_leaf_return_dropped(self):
        # The outermost generator's end reaches a host consumer as
        # StopIteration with the outer return value (None); the leaf's return
        # value is dropped by the delegation.
        it = iter(stack(1, 6, []))
        items = [next(it) for _ in range(7)]
        self.assertEqual(items, [0] + [("after", k) for k in range(1, 7)])
        with self.assertRaises(StopIteration) as cm:
            next(it)
        self.assertIsNone(cm.exception.value)

    def test_sends_reach_the_leaf(self):
        for depth in (1, 3, 8):
            with self.subTest(depth=depth):
                results = []
                for qel in (True, False):
                    log, sent = [], []
                    it = iter(stack(3, depth, log, qel=qel, sent=sent))
                    got = [next(it), it.send("a"), it.send("b"), it.send("c")]
                    results.append((got, sent, list(log)))
                    it.close()
                    results.append(log)
                self.assertEqual(results[:2], results[2:])

    def test_mixed_stack_with_a_host_relay_in_the_middle(self):
        def host_relay(d):
            return (yield from d)

        for qel_consumer in (True, False):
            with self.subTest(compiled_consumer=qel_consumer):
                log = []
                g = stack(3, 3, log)
                g = stack(0, 3, log, leaf=host_relay(iter(g)))
                got = compiled_for_each(g) if qel_consumer else list(g)
                self.assertEqual(got, [0, 1, 2] + [("after", k) for k in (1, 2, 3, 1, 2, 3)])
                self.assertEqual(log, [1, 2, 3, 1, 2, 3])


class DeepShapesTest(unittest.TestCase):
    def test_innermost_delegating_again_midway(self):
        # The innermost body yields, then delegates to a fresh leaf itself,
        # then yields again: the stack above it grows and shrinks by a level.
        def rows():
            log, = range(1)
            return [(O.YIELD_CONST, "a"), (O.POP, 1),
                    (O.CONST, 2), (O.FAST, log), (O.CALL_FAST_ATTR_NAMES, None)]

        inner = compiled([(O.YIELD_CONST, "a"), (O.POP, 1),
                          (O.FAST, 0), (O.YIELD_FROM, None),
                          (O.YIELD_CONST, "z"), (O.POP, 1), *END], params=("d",), name="inner")

        def py_inner(d):
            yield "a"
            yield from d
            yield "z"

        for consume in (compiled_for_each, list):
            with self.subTest(consumer=consume.__name__):
                log, py_log = [], []
                g = stack(0, 4, log, leaf=inner(stack(3, 2, log)))
                expected = py_for_each(stack(0, 4, py_log, qel=False,
                                             leaf=py_inner(stack(3, 2, py_log, qel=False))))
                self.assertEqual(consume(g), expected)
                self.assertEqual(log, py_log)

    def test_delegation_from_inside_an_exception_handler(self):
        # A level delegates while it handles an exception: the handled
        # exception is its own, never the consumer's, at every step.
        d, = range(1)
        handling = compiled([(O.PUSH_TRY, "handler"),
                             (O.CONST, KeyError), (O.RAISE, 1),
                             (O.LABEL, "handler"),
                             (O.FAST, d), (O.YIELD_FROM, None), (O.CONST, None),
                             (O.POP_TRY, None), (O.POP, 1), *END], params=("d",), name="handling")

        def py_handling(d):
            try:
                raise KeyError
            except KeyError:
                yield from d

        for consume in (compiled_for_each, py_for_each):
            with self.subTest(consumer=consume.__name__):
                results = []
                for qel in (True, False):
                    seen, log = [], []
                    inner = stack(4, 3, log, qel=qel)
                    g = stack(0, 3, log, qel=qel, leaf=(handling if qel else py_handling)(inner))
                    got = consume(g, lambda x: seen.append(sys.exception()))
                    results.append((got, seen, log, sys.exception()))
                self.assertEqual(results[0], results[1])


class DeepThrowCloseTest(unittest.TestCase):
    def test_throw_caught_at_each_depth(self):
        depth = 6
        for catch_at in range(1, depth + 1):
            with self.subTest(catch_at=catch_at):
                results = []
                for qel in (True, False):
                    log = []
                    it = iter(stack(5, depth, log, qel=qel, catch_at=catch_at))
                    got = [next(it), next(it), it.throw(ValueError("boom"))]
                    got += list(it)
                    results.append((got, log))
                self.assertEqual(results[0], results[1])

    def test_uncaught_throw_leaves_through_every_level(self):
        results = []
        for qel in (True, False):
            log = []
            it = iter(stack(5, 6, log, qel=qel))
            next(it)
            with self.assertRaisesRegex(KeyError, "deep"):
                it.throw(KeyError("deep"))
            results.append(log)
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], [1, 2, 3, 4, 5, 6])

    def test_close_runs_each_finally_once_innermost_first(self):
        for depth in (1, 4, 10):
            for steps in (1, 3):
                with self.subTest(depth=depth, steps=steps):
                    log = []
                    it = iter(stack(5, depth, log))
                    for _ in range(steps):
                        next(it)
                    it.close()
                    self.assertEqual(log, list(range(1, depth + 1)))
                    self.assertEqual(list(it), [])


class DeepDelegateFailureTest(unittest.TestCase):
    def test_delegate_that_raises(self):
        failing = compiled([(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                            (O.CONST, ValueError), (O.RAISE, 1)], name="failing")

        def py_failing():
            yield 1
            yield 2
            raise ValueError

        for catch_at in (None, 1, 4):
            for consume in (compiled_for_each, list):
                with self.subTest(catch_at=catch_at, consumer=consume.__name__):
                    py_log, log = [], []
                    try:
                        expected = py_for_each(stack(0, 5, py_log, qel=False, catch_at=catch_at,
                                                     leaf=py_failing()))
                    except ValueError:
                        expected = ValueError
                    g = stack(0, 5, log, catch_at=catch_at, leaf=failing())
                    if expected is ValueError:
                        with self.assertRaises(ValueError) as cm:
                            consume(g)
                        names = [r["name"] for r in cm.exception.__qelvani_dynchain__]
                        self.assertEqual(names[:6], ["failing"] + ["relay"] * 5)
                    else:
                        self.assertEqual(consume(g), expected)
                    self.assertEqual(log, py_log)


class DirectStepOfADelegateTest(unittest.TestCase):
    def test_middle_generator_stepped_while_delegated_to(self):
        # While the consumer holds an item, a middle generator of the stack is
        # stepped on its own: it hands out the next item there, and the stack
        # goes on after it.
        for qel_consumer in (True, False):
            for middle_at in (1, 3):
                with self.subTest(compiled_consumer=qel_consumer, middle=middle_at):
                    results = []
                    for qel in (True, False):
                        log, side = [], []
                        levels = [(LEAF if qel else py_leaf)(6, [])]
                        for k in range(1, 6):
                            levels.append((RELAY if qel else py_relay)(levels[-1], log, k))
                        middle = levels[middle_at]

                        def poke(x, middle=middle, side=side):
                            if x == 1:
                                side.append(next(iter(middle)))

                        if qel_consumer:
                            got = compiled_for_each(levels[-1], poke)
                        else:
                            got = py_for_each(levels[-1], poke)
                        results.append((got, side, log))
                    self.assertEqual(results[0], results[1])

    def test_middle_generator_closed_while_delegated_to(self):
        results = []
        for qel in (True, False):
            log = []
            levels = [(LEAF if qel else py_leaf)(6, [])]
            for k in range(1, 6):
                levels.append((RELAY if qel else py_relay)(levels[-1], log, k))

            def poke(x, middle=levels[2]):
                if x == 1:
                    middle.close() if not qel else iter(middle).close()

            got = compiled_for_each(levels[-1], poke) if qel else py_for_each(levels[-1], poke)
            results.append((got, log))
        self.assertEqual(results[0], results[1])


class DroppedDeepStackTest(LeakCheck, unittest.TestCase):
    def test_consumer_that_leaves_midway_closes_every_level(self):
        class Stop(Exception):
            pass

        def stop_at_two(x):
            if x == 2:
                raise Stop

        for depth in (1, 6):
            with self.subTest(depth=depth):
                log = []
                with self.assertRaises(Stop):
                    compiled_for_each(stack(10, depth, log), stop_at_two)
                self.assertEqual(log, list(range(1, depth + 1)))

    def test_stack_in_a_cycle_is_collected_with_its_finally_blocks_run(self):
        log = []
        holder = []
        g = stack(10, 5, log, leaf=LEAF(10, holder))
        it = iter(g)
        next(it)
        next(it)
        holder.append(g)  # the leaf's log list holds the outermost generator
        del it, g, holder
        gc.collect()
        self.assertEqual(log, [1, 2, 3, 4, 5])

    def test_deep_stacks_leave_nothing_behind(self):
        def full():
            compiled_for_each(stack(5, 6, []))

        def dropped_after_two():
            it = iter(stack(5, 6, []))
            next(it)
            next(it)

        def stopped():
            def cb(x):
                if x == 1:
                    raise KeyError

            try:
                compiled_for_each(stack(5, 6, []), cb)
            except KeyError:
                pass

        def thrown():
            it = iter(stack(5, 6, [], catch_at=3))
            next(it)
            it.throw(ValueError)
            list(it)

        for fn in (full, dropped_after_two, stopped, thrown):
            with self.subTest(fn.__name__):
                self.assertNoLeak(fn, repeat=300)

    def test_references_flat(self):
        marker = object()
        before = sys.getrefcount(marker)
        for _ in range(50):
            compiled_for_each(stack(3, 4, [], leaf=LEAF(3, [marker])))
            it = iter(stack(3, 4, [], leaf=LEAF(3, [marker])))
            next(it)
            del it
        gc.collect()
        self.assertEqual(sys.getrefcount(marker), before)


if __name__ == "__main__":
    unittest.main()
