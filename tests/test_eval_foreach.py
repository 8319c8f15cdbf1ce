"""For-each loops: the stepping opcodes ITER_NEXT, ITER_NEXT_STORE_VAR and
ITER_NEXT_STORE_FAST, the step fused into CONTINUE, and the iteration
requests behind them, over host iterables, host iterators and host async
iterators (driven by asyncio or the demand path)."""

import asyncio
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck

NSPEC = spec(local=("x", "acc"))

# How a loop takes each item: pushed by ITER_NEXT (then stored by VAR_STORE),
# or stored directly by name or into fast slot 0.
STEPS = {
    "push": lambda end: [(O.ITER_NEXT, end), (O.VAR_STORE, "x")],
    "var": lambda end: [(O.ITER_NEXT_STORE_VAR, ("x", end))],
    "fast": lambda end: [(O.ITER_NEXT_STORE_FAST, (0, end))],
}


def loop_rows(source, step, body=(), fused=True):
    """Rows collecting the items of the iterable that `source` pushes into the
    list `acc`, running `body` (rows seeing the item as x) for each; returns
    the list. fused: CONTINUE starts the next pass (its fused step); else a
    JUMP back to the step runs the stepping handler itself."""
    rows = [(O.BUILD_LIST, 0), (O.VAR_STORE, "acc"), *source, (O.PUSH_FOREACH, None)]
    if not fused:
        rows.append((O.LABEL, "top"))
    rows += [*STEPS[step]("end"), *body, (O.VAR, "x"), (O.VAR_LIST_APPEND, "acc"),
             (O.CONTINUE, 0) if fused else (O.JUMP, "top"),
             (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.VAR, "acc"), (O.RETURN, 1)]
    return rows


def variants():
    """Every step form, fused and through the handler."""
    for step in STEPS:
        for fused in (True, False):
            yield step, fused


def made(factory):
    """Rows pushing a fresh iterable made by calling factory."""
    return [(O.CONST, factory), (O.CALL, 0)]


class Counting:
    """An iterator over 0..n-1 that ends by raising StopIteration(ending)."""

    def __init__(self, n, ending=None, fail_at=None):
        self.i, self.n, self.ending, self.fail_at = 0, n, ending, fail_at

    def __iter__(self):
        return self

    def __next__(self):
        if self.i == self.fail_at:
            raise ValueError("iterator failed at %d" % self.i)
        if self.i >= self.n:
            raise StopIteration(self.ending)
        self.i += 1
        return self.i - 1


class AsyncIterable:
    """An async iterable whose __aiter__ returns `it`."""

    def __init__(self, it):
        self.it = it

    def __aiter__(self):
        return self.it


class HostIterationTest(LeakCheck, unittest.TestCase):
    def test_items_of_host_iterables(self):
        sources = {
            "list": lambda: [1, 2, 3],
            "empty": lambda: [],
            "tuple": lambda: ("a", "b"),
            "dict": lambda: {"k": 1, "j": 2},
            "range": lambda: range(5),
            "str": lambda: "xyz",
            "generator": lambda: (i * i for i in range(4)),
            "iterator class": lambda: Counting(3),
            "async iterable handing out a plain iterator": lambda: AsyncIterable(iter([7, 8])),
        }
        for name, factory in sources.items():
            want = list(factory().it if name.startswith("async") else factory())
            for step, fused in variants():
                with self.subTest(name, step=step, fused=fused):
                    self.assertEqual(run(loop_rows(made(factory), step, fused=fused), NSPEC), want)

    def test_the_loops_result(self):
        # The region's value is that of the last continue: None for count 0,
        # the value for count 1; None when the loop never ran.
        for items, count, want in (([1, 2], 0, None), ([1, 2], 1, "x=2"), ([], 1, None)):
            for step in STEPS:
                with self.subTest(items=items, count=count, step=step):
                    cont = [(O.CONST, "x="), (O.VAR, "x"), (O.OBJECT_STR, 2)] if count else []
                    rows = [(O.CONST, items), (O.PUSH_FOREACH, None), *STEPS[step]("end"), *cont,
                            (O.CONTINUE, count), (O.LABEL, "end"), (O.POP_FOREACH, None),
                            (O.RETURN, 1)]
                    self.assertEqual(run(rows, NSPEC), want)

    def test_a_long_loop_over_a_generator(self):
        rows = loop_rows(made(lambda: (i for i in range(100_000))), "fast")
        self.assertEqual(run(rows, NSPEC), list(range(100_000)))

    def test_stop_iteration_with_a_value_ends_the_loop(self):
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                rows = loop_rows(made(lambda: Counting(2, ending="ignored")), step, fused=fused)
                self.assertEqual(run(rows, NSPEC), [0, 1])

    def test_iterator_errors_propagate(self):
        for fail_at in (0, 2):
            for step, fused in variants():
                with self.subTest(fail_at=fail_at, step=step, fused=fused):
                    rows = loop_rows(made(lambda: Counting(5, fail_at=fail_at)), step, fused=fused)
                    with self.assertRaisesRegex(ValueError, "iterator failed at %d" % fail_at):
                        run(rows, NSPEC)

    def test_an_error_of_the_iterator_is_caught_around_the_loop(self):
        loop = loop_rows(made(lambda: Counting(5, fail_at=1)), "var")[:-1]
        rows = [(O.PUSH_TRY, "h"), *loop, (O.CLEAR_TRY, None), (O.JUMP, "out"), (O.LABEL, "h"),
                (O.VAR, "acc"), (O.LABEL, "out"), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(run(rows, NSPEC), [0])

    def test_not_an_iterator(self):
        # An async iterable whose __aiter__ hands out an object that can be
        # stepped neither way.
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                rows = loop_rows(made(lambda: AsyncIterable(object())), step, fused=fused)
                with self.assertRaisesRegex(TypeError, "^not an iterator$"):
                    run(rows, NSPEC)

    def test_steps_outside_a_foreach(self):
        steps = {
            "ITER_NEXT": (O.ITER_NEXT, "e"),
            "ITER_NEXT_STORE_VAR": (O.ITER_NEXT_STORE_VAR, ("x", "e")),
            "ITER_NEXT_STORE_FAST": (O.ITER_NEXT_STORE_FAST, (0, "e")),
        }
        for name, row in steps.items():
            message = "^%s must be used inside a PUSH_FOREACH block$" % name
            # No extent at all: the code assembles, the step finds no loop.
            alone = [row, (O.LABEL, "e"), (O.RETURN_CONST, None)]
            # Directly inside a plain loop inside the for-each.
            in_loop = [(O.CONST, [1]), (O.PUSH_FOREACH, None), (O.PUSH_LOOP, None), row,
                       (O.LABEL, "e"), (O.POP_LOOP, None), (O.POP, 1), (O.POP_FOREACH, None),
                       (O.RETURN, 1)]
            for where, rows in (("alone", alone), ("in a loop", in_loop)):
                with self.subTest(name, where=where):
                    with self.assertRaisesRegex(RuntimeError, message):
                        run(rows, NSPEC)

    def test_a_step_in_a_callee_does_not_step_the_callers_loop(self):
        # The callee's code has no extent of its own; the caller's for-each
        # lies below the callee's frame and is not the callee's loop.
        callee = function([(O.ITER_NEXT, "e"), (O.RETURN, 1), (O.LABEL, "e"), (O.RETURN_CONST, "end")])
        items = iter([1, 2, 3])
        rows = loop_rows([(O.CONST, items)], "var", body=[(O.CONST, callee), (O.CALL, 0), (O.POP, 1)])
        with self.assertRaisesRegex(RuntimeError, "^ITER_NEXT must be used inside a PUSH_FOREACH block$"):
            run(rows, NSPEC)
        self.assertEqual(list(items), [2, 3])

    def test_store_fast_through_a_shared_cell(self):
        # A closure built before the loop shares the loop variable's cell:
        # called in the body it sees each item.
        inner = lib.FunctionSpec(None, lib.FormalsSpec(()), code([(O.VAR, "x"), (O.RETURN, 1)],
                                                               spec(closure=("x",))))
        nspec = spec(local=("x", "acc", "f"))
        rows = [(O.CONST, None), (O.FAST_STORE, 0), (O.CONST, inner), (O.BUILD_FUNCTION, ((), ())),
                (O.FAST_STORE, 2), (O.BUILD_LIST, 0), (O.VAR_STORE, "acc"), (O.CONST, "abc"),
                (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_FAST, (0, "end")),
                (O.FAST, 2), (O.CALL, 0), (O.VAR_LIST_APPEND, "acc"), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1), (O.VAR, "acc"), (O.RETURN, 1)]
        self.assertEqual(run(rows, nspec), ["a", "b", "c"])

    def test_store_fast_into_bound_references(self):
        d = {}
        for name, ref, read in (("Ref", lib.Ref("r", 0), lambda r: r.deref()),
                                ("ItemRef", lib.ItemRef(None, d, "k"), lambda r: d["k"])):
            for fused in (True, False):
                with self.subTest(name, fused=fused):
                    rows = [(O.CONST, ref), (O.FAST_BIND, 0),
                            *loop_rows([(O.CONST, [4, 5, 6])], "fast", fused=fused)]
                    self.assertEqual(run(rows, NSPEC), [4, 5, 6])
                    self.assertEqual(read(ref), 6)

    def test_store_var_into_namespaces(self):
        # The name holds the last item after the loop, in a plain and in a
        # module namespace.
        rows = loop_rows([(O.CONST, (1, 2))], "var")[:-2] + [(O.VAR, "acc"), (O.VAR, "x"),
                                                              (O.BUILD_LIST, 2), (O.RETURN, 1)]
        for ns in (namespace(NSPEC), lib.ModuleNamespace("m", {})):
            with self.subTest(type(ns).__name__):
                self.assertEqual(run(rows, NSPEC, ns=ns), [[1, 2], 2])

    def test_leaving_the_loop_releases_the_iterator(self):
        # The for-each holds the only reference to the generator: a break
        # out of the loop drops it, and the generator is closed.
        log = []

        def gen():
            try:
                yield from range(10)
            finally:
                log.append("closed")

        rows = [*made(gen), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        self.assertEqual(run(rows, NSPEC), 0)
        self.assertEqual(log, ["closed"])

    def test_no_leaks(self):
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                expr_list = expression(loop_rows(made(lambda: [1, 2, 3]), step, fused=fused), NSPEC)
                expr_gen = expression(loop_rows(made(lambda: (i for i in "ab")), step, fused=fused),
                                      NSPEC)
                expr_err = expression(loop_rows(made(lambda: Counting(3, fail_at=1)), step,
                                                fused=fused), NSPEC)

                def once():
                    drive(expr_list())
                    drive(expr_gen())
                    try:
                        drive(expr_err())
                    except ValueError:
                        pass

                self.assertNoLeak(once, repeat=1000)

    def test_blocks_stay_flat_over_a_long_loop(self):
        for step in STEPS:
            with self.subTest(step=step):
                expr = expression(loop_rows(made(lambda: range(1000)), step), NSPEC)
                drive(expr())
                before = sys.getallocatedblocks()
                for _ in range(20):
                    drive(expr())
                self.assertLess(sys.getallocatedblocks() - before, 20)


class Ticker:
    """An async iterator over 0..n-1. `wait`: each __anext__ first awaits
    asyncio.sleep(0) (so the consumer suspends); `end_wait`: the end is also
    reported after such a wait, else at once; `fail_at`: that step raises."""

    def __init__(self, n, wait=True, end_wait=False, fail_at=None):
        self.i, self.n, self.wait, self.end_wait, self.fail_at = 0, n, wait, end_wait, fail_at

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.i >= self.n and not self.end_wait:
            raise StopAsyncIteration
        if self.wait:
            await asyncio.sleep(0)
        if self.i == self.fail_at:
            raise KeyError("step %d" % self.i)
        if self.i >= self.n:
            raise StopAsyncIteration
        self.i += 1
        return self.i - 1


class Immediate:
    """An async iterator whose __anext__ awaitable finishes at once (a plain
    object with __await__, not a coroutine)."""

    def __init__(self, items):
        self.items = list(items)

    def __aiter__(self):
        return self

    def __anext__(self):
        return self

    def __await__(self):
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop(0)
        yield  # pragma: no cover - makes __await__ a generator


async def agen(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i * 10


class HostAsyncIterationTest(LeakCheck, unittest.TestCase):
    def run_async(self, factory, step, fused=True, body=()):
        # The iterator is a constant: an awaitable call result is awaited.
        return asyncio.run(expression(loop_rows([(O.CONST, factory())], step, body, fused), NSPEC)())

    def test_items_of_async_iterators(self):
        sources = {
            "suspending": (lambda: Ticker(3), [0, 1, 2]),
            "at once": (lambda: Ticker(3, wait=False), [0, 1, 2]),
            "empty": (lambda: Ticker(0), []),
            "awaitable finishing at once": (lambda: Immediate("ab"), ["a", "b"]),
            "async generator": (lambda: agen(3), [0, 10, 20]),
        }
        for name, (factory, want) in sources.items():
            for step, fused in variants():
                with self.subTest(name, step=step, fused=fused):
                    self.assertEqual(self.run_async(factory, step, fused), want)

    def test_errors_of_an_async_step_propagate(self):
        for wait in (True, False):
            for step, fused in variants():
                with self.subTest(wait=wait, step=step, fused=fused):
                    with self.assertRaisesRegex(KeyError, "step 1"):
                        self.run_async(lambda: Ticker(3, wait=wait, fail_at=1), step, fused)

    def test_the_body_raising_stop_async_iteration_is_not_the_end(self):
        # After a suspended step answered, StopAsyncIteration raised by the
        # loop body is an error of the body, as in a host `async for`.
        def stop():
            raise StopAsyncIteration("from the body")

        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                with self.assertRaisesRegex(StopAsyncIteration, "from the body"):
                    self.run_async(lambda: Ticker(3), step, fused,
                                   body=[(O.CONST, stop), (O.CALL, 0), (O.POP, 1)])

    def test_cancelled_or_timed_out_while_a_step_waits(self):
        # The task is cancelled while the drive waits on a step: the error
        # leaves through the loop (caught around it by a try, or not), and
        # the loop's frame keeps no step armed for an item that never comes.
        class Slow:
            def __aiter__(self):
                return self

            async def __anext__(self):
                await asyncio.sleep(10)

        async def cancelled(rows):
            task = asyncio.ensure_future(expression(rows, NSPEC)())
            await asyncio.sleep(0.01)
            task.cancel()
            return await task

        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                loop = loop_rows([(O.CONST, Slow())], step, fused=fused)
                with self.assertRaises(asyncio.CancelledError):
                    asyncio.run(cancelled(loop))
                with self.assertRaises(TimeoutError):
                    asyncio.run(asyncio.wait_for(expression(loop, NSPEC)(), 0.01))
                caught = [(O.PUSH_TRY, "h"), *loop[:-1], (O.CLEAR_TRY, None), (O.JUMP, "out"),
                          (O.LABEL, "h"), (O.CONST, "caught"), (O.LABEL, "out"), (O.POP_TRY, None),
                          (O.RETURN, 1)]
                self.assertEqual(asyncio.run(cancelled(caught)), "caught")

    def test_loops_interleave_under_gather(self):
        async def main():
            a = expression(loop_rows(made(lambda: Ticker(4)), "fast"), NSPEC)()
            b = expression(loop_rows(made(lambda: agen(3)), "var"), NSPEC)()
            return await asyncio.gather(a, b)

        self.assertEqual(asyncio.run(main()), [[0, 1, 2, 3], [0, 10, 20]])

    def test_demand_path(self):
        # Without suspension the demand path iterates an async iterator; a
        # step that would suspend raises the sync violation at the step.
        for step in STEPS:
            with self.subTest(step=step):
                f = function(loop_rows(made(lambda: Ticker(2, wait=False)), step), local=("x", "acc"))
                self.assertEqual(lib.demand_call(f), [0, 1])
                f = function(loop_rows(made(lambda: Ticker(2)), step), local=("x", "acc"))
                with self.assertRaisesRegex(lib.QelvaniSyncViolation,
                                            "async suspension is not allowed in demand_sync"):
                    lib.demand_call(f)

    def test_no_leaks(self):
        def once():
            self.run_async(lambda: Ticker(3), "push")
            self.run_async(lambda: Ticker(2, wait=False), "var", fused=False)
            self.run_async(lambda: agen(2), "fast")

        self.assertNoLeak(once, repeat=300)



def yields(*items, ret=None):
    """Rows yielding each item in turn (dropping what each yield evaluates
    to) and returning `ret`."""
    rows = []
    for item in items:
        rows += [(O.YIELD_CONST, item), (O.POP, 1)]
    return rows + [(O.RETURN_CONST, ret)]


def generator(rows, local=()):
    """A compiled function whose body is `rows` (which yield): calling it
    gives a fresh async generator."""
    return function(rows, local=local)


SLEEP0 = [(O.CONST, asyncio.sleep), (O.CONST, 0), (O.CALL, 1), (O.POP, 1)]


def raising(cls, message):
    """Rows raising a fresh cls(message): an instance raised again and again
    would pile up traceback entries."""
    return [(O.CONST, cls), (O.CONST, message), (O.CALL, 1), (O.RAISE, 1)]


# A generator body that yields 1, then fails.
FAILING = [(O.YIELD_CONST, 1), (O.POP, 1), *raising(ValueError, "body")]
# One that yields nothing: the yield makes it a generator.
EMPTY = [(O.JUMP, "r"), (O.YIELD_CONST, 0), (O.POP, 1), (O.LABEL, "r"), (O.RETURN_CONST, None)]


async def collect(g):
    return [x async for x in g]


class CompiledGeneratorTest(LeakCheck, unittest.TestCase):
    """For-each over compiled generators: the body's span runs in the
    consumer's drive and its items reach the for-each through the chain."""

    def test_items_of_compiled_generators(self):
        doubled = [(O.CONST, [1, 2, 3]), (O.PUSH_FOREACH, None), (O.ITER_NEXT, "e"),
                   (O.CONST, 2), (O.OBJECT_OPERAND, (int(lib.Operand.MULTIPLY) << 8) | 2),
                   (O.YIELD, 1), (O.POP, 1), (O.CONTINUE, 0), (O.LABEL, "e"), (O.POP_FOREACH, None),
                   (O.POP, 1), (O.RETURN_CONST, None)]
        bodies = {
            "yields": (yields("a", "b", "c", ret="r"), ["a", "b", "c"]),
            "empty": (EMPTY, []),
            "a for-each of its own": (doubled, [2, 4, 6]),
        }
        for name, (rows, want) in bodies.items():
            g = generator(rows)
            for step, fused in variants():
                with self.subTest(name, step=step, fused=fused):
                    self.assertEqual(run(loop_rows(made(g), step, fused=fused), NSPEC), want)

    def test_body_errors_reach_the_consumer(self):
        failing = generator(FAILING)
        stopping = generator([(O.YIELD_CONST, 1), (O.POP, 1), *raising(StopIteration, "s")])
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                with self.assertRaisesRegex(ValueError, "body"):
                    run(loop_rows(made(failing), step, fused=fused), NSPEC)
                with self.assertRaisesRegex(RuntimeError, "generator raised StopIteration"):
                    run(loop_rows(made(stopping), step, fused=fused), NSPEC)
                loop = loop_rows(made(failing), step, fused=fused)[:-1]
                rows = [(O.PUSH_TRY, "h"), *loop, (O.CLEAR_TRY, None), (O.JUMP, "out"),
                        (O.LABEL, "h"), (O.VAR, "acc"), (O.LABEL, "out"), (O.POP_TRY, None),
                        (O.RETURN, 1)]
                self.assertEqual(run(rows, NSPEC), [1])

    def test_a_generator_awaiting_in_its_body_suspends_the_consumer(self):
        g = generator([*SLEEP0, (O.YIELD_CONST, 1), (O.POP, 1), *SLEEP0, (O.YIELD_CONST, 2),
                       (O.POP, 1), *SLEEP0, (O.RETURN_CONST, None)])
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                consumer = expression(loop_rows(made(g), step, fused=fused), NSPEC)
                self.assertEqual(asyncio.run(consumer()), [1, 2])

    def test_a_generator_consuming_a_generator(self):
        # The outer generator's for-each steps the inner one and yields each
        # item on; host code consumes the outer one.
        inner = generator(yields(1, 2, 3))
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                rows = loop_rows(made(inner), step, body=[(O.VAR, "x"), (O.YIELD, 1), (O.POP, 1)],
                                 fused=fused)
                outer = generator(rows, local=("x", "acc"))
                self.assertEqual(asyncio.run(collect(outer())), [1, 2, 3])

    def test_a_generator_iterating_a_suspending_async_iterator(self):
        # The body's own for-each waits on host async steps (the consumer's
        # drive suspends with it) and yields each item; compiled and host
        # consumers see them all.
        for inner in STEPS:
            rows = loop_rows(made(lambda: Ticker(3)), inner,
                             body=[(O.VAR, "x"), (O.YIELD, 1), (O.POP, 1)])
            g = generator(rows, local=("x", "acc"))
            with self.subTest(inner=inner, consumer="host"):
                self.assertEqual(asyncio.run(collect(g())), [0, 1, 2])
            for step, fused in variants():
                with self.subTest(inner=inner, step=step, fused=fused):
                    consumer = expression(loop_rows(made(g), step, fused=fused), NSPEC)
                    self.assertEqual(asyncio.run(consumer()), [0, 1, 2])

    def test_demand_path(self):
        plain = generator(yields(5, 6))
        waiting = generator([*SLEEP0, *yields(5)])
        for step in STEPS:
            with self.subTest(step=step):
                f = function(loop_rows(made(plain), step), local=("x", "acc"))
                self.assertEqual(lib.demand_call(f), [5, 6])
                f = function(loop_rows(made(waiting), step), local=("x", "acc"))
                with self.assertRaisesRegex(lib.QelvaniSyncViolation,
                                            "async suspension is not allowed in demand_sync"):
                    lib.demand_call(f)

    def test_leaving_the_loop_early(self):
        # A break leaves the generator suspended; the for-each drops it.
        g = generator(yields(1, 2, 3))
        rows = [*made(g), (O.PUSH_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("x", "end")),
                (O.VAR, "x"), (O.BREAK, 1), (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]
        self.assertEqual(run(rows, NSPEC), 1)
        c = code(rows, NSPEC)
        self.assertNoLeak(lambda: drive(lib.Expression(c, namespace(NSPEC))()), repeat=2000)

    def test_no_leaks(self):
        plain = generator(yields(1, 2, ret="r"))
        failing = generator(FAILING)
        for step, fused in variants():
            with self.subTest(step=step, fused=fused):
                ok = expression(loop_rows(made(plain), step, fused=fused), NSPEC)
                bad = expression(loop_rows(made(failing), step, fused=fused), NSPEC)

                def once():
                    drive(ok())
                    try:
                        drive(bad())
                    except ValueError:
                        pass

                self.assertNoLeak(once, repeat=1000)


if __name__ == "__main__":
    unittest.main()
