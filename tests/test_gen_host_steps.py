"""Host code stepping a compiled generator.

Host consumers (next, send, throw, close, for, sum, list, join, zip) step a
compiled generator through its Iterator. Once its body waits at a yield in
the generator's own context, each later step resumes it there with a short
drive. These tests hold that drive to two references: the same algorithm
written as a Python generator, and the general drive of the same compiled
body (the asend / athrow / aclose steppers, which resume it in the same
context through the full drive). They compare items, ends, errors and their
tracebacks, throws and closes between steps, the refusal of reentrant
steps, hand-overs between host and compiled consumers and between threads,
what a generator dropped or collected while suspended runs, the recursion
limit, and the allocated block count over many steps.
"""

import asyncio
import gc
import itertools
import sys
import threading
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck, allocated_growth, native_tb

LT = lib.Compare.LT
ADD = lib.Operand.ADD


def compiled(rows, params=(), local=(), name="g", cache=True, **bindings):
    """A compiled generator function of the formals `params` over rows; its
    fast slots are params, then local, then closure slots for the names
    bound in its defining namespace (read by name from the rows)."""
    nspec = spec(local=tuple(params) + tuple(local), closure=tuple(bindings))
    c = code(rows, nspec, name=name, filename="gen.q", cache=cache)
    top = namespace(spec(local=tuple(bindings) or ("unused",)), **bindings)
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), c)(None, top)


def counting(n_slot, i_slot, end="end"):
    """Rows of a loop yielding i for i = 0 .. n - 1 (fast slots), as a
    compiler emits it: a loop extent, its fused test, the in-place step."""
    return [(O.FAST_STORE_CONST, (i_slot, 0, 0, 0)), (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (LT, i_slot, n_slot, end)), (O.YIELD_FAST, i_slot), (O.POP, 1),
            (O.FAST_INPLACE_CONST, (ADD, i_slot, 1, 0)), (O.CONTINUE, 0), (O.LABEL, end),
            (O.POP_LOOP, None), (O.POP, 1)]


# Each body: the compiled rows (a function of (n,)) and the same algorithm
# as a Python generator function.

def py_count(n):
    i = 0
    while i < n:
        yield i
        i += 1
    return "done"


COUNT = counting(0, 1) + [(O.RETURN_CONST, "done")]


def py_echo(n):
    x = yield "start"
    x = yield x
    x = yield (x, n)
    return x


ECHO = [(O.YIELD_CONST, "start"), (O.YIELD, 1), (O.FAST, 0), (O.BUILD_ARGS, 2), (O.YIELD, 1),
        (O.RETURN, 1)]


def py_catch(n):
    i = 0
    while i < n:
        try:
            yield i
        except ValueError as e:
            yield ("caught", str(e))
        i += 1


# (while (< i n) (try (yield i) (except ValueError e (yield (list "caught" (str e))))) (incf i))
CATCH = [(O.FAST_STORE_CONST, (1, 0, 0, 0)), (O.PUSH_LOOP, None),
         (O.CHECK_COMPARE_FAST, (LT, 1, 0, "end")),
         (O.PUSH_TRY, "h"), (O.YIELD_FAST, 1), (O.CLEAR_TRY, None), (O.JUMP, "e"),
         (O.LABEL, "h"), (O.CONST, ValueError), (O.CHECK_EXCEPTION, "other"),
         (O.CONST, "caught"), (O.EXCEPTION, None), (O.OBJECT_STR, 1), (O.BUILD_ARGS, 2),
         (O.YIELD, 1), (O.JUMP, "e"),
         (O.LABEL, "other"), (O.RAISE, 0),
         (O.LABEL, "e"), (O.POP_TRY, None), (O.POP, 1),
         (O.FAST_INPLACE_CONST, (ADD, 1, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "end"),
         (O.POP_LOOP, None), (O.POP, 1), (O.RETURN_CONST, None)]


def py_fail(n):
    yield 0
    yield 1
    raise KeyError(n)


FAIL = [(O.YIELD_CONST, 0), (O.POP, 1), (O.YIELD_CONST, 1), (O.POP, 1), (O.CONST, KeyError),
        (O.FAST, 0), (O.CALL, 1), (O.RAISE, 1)]


BODIES = {
    "count": (COUNT, ("i",), py_count),
    "echo": (ECHO, (), py_echo),
    "catch": (CATCH, ("i",), py_catch),
    "fail": (FAIL, (), py_fail),
}


def make_compiled(body, cache=True):
    rows, local, _ = BODIES[body]
    return compiled(rows, ("n",), local, name=body, cache=cache)


# A script is a list of operations on a started or fresh generator; each
# outcome is ("item", x), ("end", return value) or ("raise", type, text).

def outcome(step):
    try:
        return ("item", step())
    except StopIteration as stop:
        return ("end", stop.value)
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc), str(exc))


def run_python(gen, script):
    """The reference: the Python generator object stepped directly."""
    ops = {"next": lambda a: gen.send(None), "send": gen.send, "throw": gen.throw,
           "close": lambda a: gen.close()}
    return [outcome(lambda: ops[op](arg)) for op, arg in script]


def run_iterator(g, script):
    """The compiled generator's Iterator: the host steps under test."""
    it = iter(g)
    ops = {"next": lambda a: next(it), "send": it.send, "throw": it.throw,
           "close": lambda a: it.close()}
    return [outcome(lambda: ops[op](arg)) for op, arg in script]


def stepper_outcome(awaitable):
    """One step of a stepper by its send protocol, in the terms of the
    synchronous protocol: its item comes as StopIteration carrying it
    (a one-element argument tuple), the end as StopAsyncIteration (with the
    return value) or a bare StopIteration (after a throw or a close)."""
    try:
        awaitable.send(None)
    except StopIteration as stop:
        return ("item", stop.args[0]) if stop.args else ("end", None)
    except StopAsyncIteration as stop:
        return ("end", stop.args[0] if stop.args else None)
    except Exception as exc:
        return ("raise", type(exc), str(exc))
    raise AssertionError("the stepper suspended")


def run_stepper(g, script):
    """The same compiled body stepped through asend / athrow / aclose, which
    resume it with the general drive of its own context."""
    ops = {"next": lambda a: g.asend(None), "send": g.asend, "throw": g.athrow,
           "close": lambda a: g.aclose()}
    results = []
    for op, arg in script:
        got = stepper_outcome(ops[op](arg))
        if op == "close" and got == ("end", None):
            got = ("item", None)  # close() returns None
        results.append(got)
    return results


SCRIPTS = [
    ("count", 4, [("next", None)] * 6),
    ("count", 0, [("next", None)] * 2),
    ("count", 3, [("next", None), ("send", "ignored"), ("next", None), ("next", None)]),
    ("echo", 7, [("next", None), ("send", 5), ("send", "x"), ("send", (1, 2)), ("next", None)]),
    ("echo", 7, [("next", None), ("next", None), ("next", None), ("next", None)]),
    ("catch", 3, [("next", None), ("throw", ValueError("v")), ("next", None), ("next", None),
                  ("next", None)]),
    ("catch", 3, [("next", None), ("next", None), ("throw", KeyError("k")), ("next", None)]),
    ("catch", 3, [("next", None), ("close", None), ("next", None)]),
    ("catch", 4, [("next", None), ("next", None), ("throw", ValueError("a")),
                  ("throw", ValueError("b")), ("next", None)]),
    ("fail", 9, [("next", None)] * 4),
    ("fail", 9, [("next", None), ("close", None), ("next", None)]),
]


class ScriptTest(unittest.TestCase):
    def test_scripts_match_python_and_the_general_drive(self):
        for body, n, script in SCRIPTS:
            for cache in (True, False):
                with self.subTest(body=body, n=n, script=[op for op, _ in script], cache=cache):
                    expected = run_python(BODIES[body][2](n), script)
                    self.assertEqual(run_iterator(make_compiled(body, cache)(n), script), expected)
                    # The stepper ends a throw or a close with no value; the
                    # scripts' bodies return None there.
                    self.assertEqual(run_stepper(make_compiled(body, cache)(n), script), expected)

    def test_host_consumers_match_python(self):
        consumers = {
            "sum": sum,
            "list": list,
            "for": lambda g: [x for x in g],
            "join": lambda g: "-".join(map(str, g)),
            "zip": lambda g: list(zip(g, itertools.count(10))),
            "zip two": lambda g, h: list(zip(g, h)),
            "islice": lambda g: list(itertools.islice(g, 2, None, 2)),
            "sorted": lambda g: sorted(g, reverse=True),
            "enumerate": lambda g: list(enumerate(g)),
        }
        f = make_compiled("count")
        for label, consume in consumers.items():
            for n in (0, 1, 2, 57):
                with self.subTest(label, n=n):
                    if label == "zip two":
                        self.assertEqual(consume(f(n), f(n + 1)), consume(py_count(n), py_count(n + 1)))
                    else:
                        self.assertEqual(consume(f(n)), consume(py_count(n)))


def failing_step(step):
    """The exception a step raises (caught by hand, so that its traceback
    stays whole)."""
    try:
        step()
    except Exception as exc:
        return exc
    raise AssertionError("the step did not fail")


def native_frames(exc):
    return [(f.f_code.co_name, f.f_code.co_filename, line) for f, line in native_tb(exc)]


def records(exc):
    return [{k: r[k] for k in ("name", "filename", "line", "col", "pc", "crossed")}
            for r in exc.__qelvani_dynchain__]


class FailureTest(unittest.TestCase):
    def test_failure_in_a_later_step_carries_the_general_drives_records(self):
        # The body fails at its third step: from its own rows, from a compiled
        # function it calls, and from a host callable it calls.
        def boom():
            raise KeyError("host")

        helper = compiled([(O.POSITION, (3, 1)), (O.CONST, KeyError("helper")), (O.RAISE, 1)],
                          name="helper")
        raising = {
            "own rows": [(O.POSITION, (9, 2)), (O.CONST, KeyError("own")), (O.RAISE, 1)],
            "compiled callee": [(O.POSITION, (9, 4)), (O.VAR, "helper"), (O.CALL, 0)],
            "host callee": [(O.POSITION, (9, 6)), (O.VAR, "boom"), (O.CALL, 0)],
        }
        for label, rows in raising.items():
            with self.subTest(label):
                body = [(O.POSITION, (1, 1)), (O.YIELD_CONST, 0), (O.POP, 1), (O.YIELD_CONST, 1),
                        (O.POP, 1), *rows, (O.RETURN, 1)]
                make = lambda: compiled(body, name="failing", helper=helper, boom=boom)()  # noqa: E731
                it = iter(make())
                next(it), next(it)
                fast = failing_step(lambda: next(it))
                g = make()
                stepper_outcome(g.asend(None)), stepper_outcome(g.asend(None))
                general = failing_step(lambda: g.asend(None).send(None))
                self.assertEqual((type(fast), fast.args), (type(general), general.args))
                self.assertEqual(records(fast), records(general))
                self.assertEqual(records(fast)[-1]["name"], "failing")
                self.assertEqual(native_frames(fast), native_frames(general))
                self.assertIn(("failing", "gen.q", 9), native_frames(fast))
                # The failure ended the iteration on both paths.
                self.assertEqual(list(it), [])
                self.assertEqual(stepper_outcome(g.asend(None)), ("end", None))

    def test_stop_iteration_raised_in_a_later_step(self):
        stop = StopIteration("inner")
        f = compiled([(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1),
                      (O.CONST, stop), (O.RAISE, 1)])
        it = iter(f())
        self.assertEqual([next(it), next(it)], [1, 2])
        err = failing_step(lambda: next(it))
        self.assertIs(type(err), RuntimeError)
        self.assertEqual(str(err), "generator raised StopIteration")
        self.assertIs(err.__cause__, stop)


class Wait:
    """An awaitable that never finishes at once."""

    def __await__(self):
        yield "waiting"


class GuardTest(unittest.TestCase):
    def test_reentrant_steps_are_refused(self):
        # The body steps its own iterator, then the generator through a
        # second iterator, each from a host callable; it yields what each
        # attempt raised and goes on.
        state = {}

        def again():
            return outcome(lambda: next(state["it"]))

        def other():
            return outcome(lambda: next(iter(state["g"])))

        body = [(O.YIELD_CONST, 1), (O.POP, 1), (O.VAR, "again"), (O.CALL, 0), (O.YIELD, 1),
                (O.POP, 1), (O.VAR, "other"), (O.CALL, 0), (O.YIELD, 1), (O.POP, 1),
                (O.RETURN_CONST, None)]
        g = state["g"] = compiled(body, again=again, other=other)()
        it = state["it"] = iter(g)
        self.assertEqual(list(it), [
            1, ("raise", ValueError, "generator already executing"),
            ("raise", RuntimeError, "async generator already being iterated")])

        # The Python counterpart of the first refusal.
        def py():
            yield 1
            yield outcome(lambda: next(gen))
        gen = py()
        self.assertEqual(list(gen)[1], ("raise", ValueError, "generator already executing"))

    def test_await_in_a_later_step_is_a_sync_violation(self):
        # Each step of the iterator denies suspension, the first (which
        # installs the body) and the later ones alike; a try in the body
        # catches the violation where it awaits.
        wait = [(O.VAR, "wait"), (O.CALL, 0), (O.POP, 1)]
        caught = [(O.PUSH_TRY, "h"), *wait, (O.CONST, "finished"), (O.CLEAR_TRY, None), (O.JUMP, "e"),
                  (O.LABEL, "h"), (O.CONST, "caught"), (O.LABEL, "e"), (O.POP_TRY, None),
                  (O.YIELD, 1), (O.POP, 1)]
        message = "async suspension is not allowed in demand_sync"
        for at in (0, 2):
            with self.subTest(step=at):
                before = [(O.YIELD_CONST, k) for k in range(at)]
                before = [row for r in before for row in (r, (O.POP, 1))]
                it = iter(compiled(before + wait + [(O.YIELD_CONST, "after"), (O.RETURN_CONST, None)],
                                   wait=Wait)())
                self.assertEqual([next(it) for _ in range(at)], list(range(at)))
                err = failing_step(lambda: next(it))
                self.assertIs(type(err), lib.QelvaniSyncViolation)
                self.assertEqual(str(err), message)
                self.assertEqual(list(it), [])
                it = iter(compiled(before + caught + [(O.RETURN_CONST, None)], wait=Wait)())
                self.assertEqual(list(it), [*range(at), "caught"])

    def test_the_host_handled_exception_is_kept_apart(self):
        # The body notes what it handles at each step; the host handles an
        # exception around some of the steps.
        seen = []
        note = [(O.VAR, "note"), (O.CALL, 0), (O.POP, 1)]
        body = [*note, (O.YIELD_CONST, 1), (O.POP, 1), *note, (O.YIELD_CONST, 2), (O.POP, 1), *note,
                (O.YIELD_CONST, 3), (O.POP, 1), (O.RETURN_CONST, None)]
        it = iter(compiled(body, note=lambda: seen.append(sys.exception()))())
        host = KeyError("host")
        self.assertEqual(next(it), 1)
        try:
            raise host
        except KeyError:
            self.assertEqual(next(it), 2)
            self.assertIs(sys.exception(), host)
        self.assertEqual(next(it), 3)
        self.assertIsNone(sys.exception())
        self.assertEqual(seen, [None, None, None])


class HandOverTest(unittest.TestCase):
    def test_host_and_compiled_consumers_take_turns(self):
        # (for x g (when (> (incf k) 1) (break x))): a compiled loop that takes
        # two items, then the host takes one, an async step one, the loop two
        # more, and the host the rest.
        loop_spec = spec(local=("g", "x", "k"))
        rows = [(O.FAST_STORE_CONST, (2, 0, 0, 0)), (O.FAST, 0), (O.PUSH_FOREACH, None),
                (O.ITER_NEXT_STORE_FAST, (1, "end", 0, 0)), (O.FAST_INPLACE_CONST, (ADD, 2, 1, 0)),
                (O.CHECK_COMPARE_FAST, (LT | 0x20, 2, 2, "out")), (O.CONTINUE, 0),
                (O.LABEL, "out"), (O.FAST, 1), (O.BREAK, 1),
                (O.LABEL, "end"), (O.POP_FOREACH, None), (O.RETURN, 1)]

        def compiled_two(g):
            return drive(lib.Expression(code(rows, loop_spec), namespace(loop_spec, g=g))())

        g = make_compiled("count")(12)
        it = iter(g)
        taken = [next(it), next(it), compiled_two(g), next(it), stepper_outcome(g.asend(None))[1],
                 compiled_two(g), next(it), next(it)]
        self.assertEqual(taken, [0, 1, 3, 4, 5, 7, 8, 9])
        self.assertEqual(list(it), [10, 11])

    def test_threads_take_turns(self):
        # Two threads step one iterator in turns of three items.
        f = compiled(counting(0, 1) + [(O.RETURN_CONST, None)], ("n",), ("i",))
        it = iter(f(60))
        turns = [threading.Event() for _ in range(21)]
        got = {0: [], 1: []}

        def worker(me):
            for turn in range(me, 20, 2):
                turns[turn].wait()
                got[me].append([next(it) for _ in range(3)])
                turns[turn + 1].set()

        threads = [threading.Thread(target=worker, args=(k,)) for k in (0, 1)]
        for t in threads:
            t.start()
        turns[0].set()
        for t in threads:
            t.join()
        self.assertEqual(got[0], [[k, k + 1, k + 2] for k in range(0, 60, 6)])
        self.assertEqual(got[1], [[k, k + 1, k + 2] for k in range(3, 60, 6)])
        self.assertEqual(list(it), [])


class Sentinel:
    """Held by a body's namespace: it is freed when the generator is."""


class DropTest(unittest.TestCase):
    # (try (while t (yield 1)) (finally (note))) with t bound in the namespace
    BODY = [(O.PUSH_FINALLY, "fin"), (O.PUSH_LOOP, None), (O.YIELD_CONST, 1), (O.POP, 1),
            (O.CONTINUE, 0), (O.POP_LOOP, None), (O.CLEAR_FINALLY, None), (O.LABEL, "fin"),
            (O.VAR, "note"), (O.CALL, 0), (O.POP, 1), (O.POP_FINALLY, None), (O.RETURN, 1)]

    def test_suspended_after_host_steps(self):
        for how in ("dropped", "collected", "closed", "thrown into"):
            with self.subTest(how):
                calls = []
                box = []
                s = Sentinel()
                g = compiled(self.BODY, note=lambda: calls.append(1), box=box, s=s)()
                it = iter(g)
                self.assertEqual([next(it) for _ in range(5)], [1] * 5)
                if how == "closed":
                    self.assertIsNone(it.close())
                    self.assertEqual(calls, [1])
                    self.assertEqual(list(it), [])
                elif how == "thrown into":
                    err = failing_step(lambda: it.throw(ValueError("t")))
                    self.assertEqual((type(err), str(err)), (ValueError, "t"))
                    self.assertEqual(calls, [1])
                    self.assertEqual(list(it), [])
                if how == "collected":
                    box.append(g)
                    box.append(it)
                ref = weakref.ref(s)
                del g, it, box, s
                if how == "collected":
                    # The namespace the body reads `box` from holds the
                    # generator: only the collector frees the two.
                    gc.collect()
                self.assertIsNone(ref())
                self.assertEqual(calls, [1])


class LimitTest(unittest.TestCase):
    def test_recursion_through_host_steps(self):
        # Each level starts a generator, takes its first item and then a
        # second step whose body descends one level further through a host
        # callable: the limit stops the descent at the same depth whether
        # the descending step is a first step or a later one.
        def depth_reached(descend_at):
            deepest = [0]

            def level(k):
                deepest[0] = max(deepest[0], k)
                it = iter(f(lambda: level(k + 1)))
                for _ in range(descend_at):
                    next(it)
                return next(it)

            rows = [(O.YIELD_CONST, 0), (O.POP, 1), (O.YIELD_CONST, 1), (O.POP, 1)]
            f = compiled(rows[:2 * descend_at] + [(O.FAST, 0), (O.CALL, 0), (O.YIELD, 1),
                                                  (O.RETURN_CONST, None)], ("down",))
            with self.assertRaises(RecursionError):
                level(0)
            return deepest[0]

        old = sys.getrecursionlimit()
        sys.setrecursionlimit(300)
        try:
            first, later = depth_reached(0), depth_reached(2)
        finally:
            sys.setrecursionlimit(old)
        self.assertGreater(first, 10)
        self.assertEqual(later, first)


class BlockCountTest(LeakCheck, unittest.TestCase):
    def test_many_host_steps_allocate_nothing_lasting(self):
        # Bodies that run for ever: a counting loop, a loop that yields a new
        # list at each step from inside a try region, and an echo of what is
        # sent.
        fresh = [(O.PUSH_LOOP, None), (O.PUSH_TRY, "h"), (O.BUILD_LIST, 0), (O.YIELD, 1),
                 (O.CLEAR_TRY, None), (O.JUMP, "d"), (O.LABEL, "h"), (O.CONST, None), (O.LABEL, "d"),
                 (O.POP_TRY, None), (O.POP, 1), (O.CONTINUE, 0), (O.POP_LOOP, None), (O.RETURN, 1)]
        echo = [(O.CONST, None), (O.FAST_STORE, 0), (O.PUSH_LOOP, None), (O.YIELD_FAST, 0),
                (O.FAST_STORE, 0), (O.CONTINUE, 0), (O.POP_LOOP, None), (O.RETURN, 1)]
        cases = {
            "count": (compiled(COUNT, ("n",), ("i",))(10 ** 9), None),
            "fresh items": (compiled(fresh)(), None),
            "echo": (compiled(echo, local=("x",))(), "sent"),
        }
        for label, (g, sent) in cases.items():
            with self.subTest(label):
                it = iter(g)
                step = (lambda: next(it)) if sent is None else (lambda: it.send(sent))
                next(it)
                if sent is not None:
                    self.assertEqual(step(), sent)
                self.assertLess(allocated_growth(step, repeat=100000, warmup=1000), 50)

    def test_whole_iterations_leak_nothing(self):
        catch, count, fail = (make_compiled(body) for body in ("catch", "count", "fail"))

        def iterate():
            it = iter(catch(5))
            next(it)
            it.throw(ValueError("x"))
            list(it)
            sum(count(20))
            outcome(lambda: list(fail(1)))
            it = iter(count(5))
            next(it), next(it)
            it.close()
        self.assertNoLeak(iterate, repeat=2000)


if __name__ == "__main__":
    unittest.main()
