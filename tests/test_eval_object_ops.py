"""The object opcodes that apply one generic object operation to stack values:
the unary family, divmod, format, str, chained comparison through a variable
or a fast slot, iterator creation and next over host iterators, host async
iterators and evaluator-native providers. Each case checks the value pushed
or the error raised, and that popped values are released on every path."""

import asyncio
import sys
import types
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, function, namespace, run, spec
from tests.support import LeakCheck

S = spec(local=("x", "y"))
LT = int(lib.Compare.LT)


def ret(*rows):
    return [*rows, (O.RETURN, 1)]


def outcome(rows, nspec=None, **bindings):
    """("value", v) or ("raise", type, message) of running rows. The
    coroutine driver turns a StopIteration leaving the body into a
    RuntimeError caused by it; the StopIteration is reported."""
    try:
        return ("value", run(rows, nspec, **bindings))
    except Exception as exc:  # the outcome is what is compared
        if isinstance(exc, RuntimeError) and isinstance(exc.__cause__, StopIteration):
            exc = exc.__cause__
        return ("raise", type(exc), str(exc))


class Marker:
    """A value whose references a test counts."""


class FailingStr:
    def __str__(self):
        raise ValueError("no str")


class FailingBool:
    def __bool__(self):
        raise ValueError("no bool")


class Answer:
    """The answer of one comparison link, with its own truth."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


class Recorder:
    """Compares by recording each link and answering from a table."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def __gt__(self, other):  # the reflected form of other < self
        self.calls.append(("gt", other))
        return self.answers["gt"]

    def __lt__(self, other):
        self.calls.append(("lt", other))
        return self.answers["lt"]


class RaisingIter:
    def __iter__(self):
        return self

    def __next__(self):
        raise ValueError("boom")


class StopIter:
    """An iterator that ends by raising StopIteration explicitly."""

    def __iter__(self):
        return self

    def __next__(self):
        raise StopIteration("ignored")


class AsyncIt:
    """An async iterator over items; each step optionally suspends once on
    asyncio.sleep(0) before it answers."""

    def __init__(self, items, suspend=False):
        self.items = list(items)
        self.suspend = suspend

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.suspend:
            await asyncio.sleep(0)
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop(0)


class AnextRaises:
    """__anext__ itself raises (no awaitable is made)."""

    def __init__(self, exc):
        self.exc = exc

    def __anext__(self):
        raise self.exc


class UnaryTest(unittest.TestCase):
    def test_results(self):
        module = types.ModuleType("m")
        it_source = [1, 2]

        class Plain:
            pass

        obj = Plain()
        obj.a = 1
        cases = [
            ("nilp nil", O.NILP, lib.nil, True),
            ("nilp bracket nil", O.NILP, lib.bracket_nil, True),
            ("nilp empty tuple", O.NILP, (), False),
            ("nilp None", O.NILP, None, False),
            ("invert", O.OBJECT_BIT_INVERT, 5, -6),
            ("len", O.OBJECT_LEN, "abc", 3),
            ("not", O.OBJECT_NOT, 0, True),
            ("not true", O.OBJECT_NOT, [1], False),
            ("truth", O.OBJECT_TRUTH, [1], True),
            ("truth false", O.OBJECT_TRUTH, "", False),
            ("type", O.OBJECT_TYPE, 1.5, float),
            # The language's printed form, not the host's repr.
            ("repr nil", O.OBJECT_REPR, lib.nil, "()"),
            ("repr list", O.OBJECT_REPR, [1, "a"], '#[1 "a"]'),
        ]
        for label, op, value, expected in cases:
            with self.subTest(label):
                got = run(ret((O.CONST, value), (op, None)))
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))
        self.assertIs(run(ret((O.CONST, module), (O.OBJECT_VARS, None))), module.__dict__)
        self.assertIn("a", run(ret((O.CONST, obj), (O.OBJECT_DIR, None))))
        self.assertEqual(run(ret((O.CONST, 255), (O.OBJECT_FORMAT_CONST, "x"))), "ff")

    def test_iter(self):
        a = AsyncIt([1])
        cases = [
            ("list", [1, 2], lambda it: self.assertEqual(list(it), [1, 2])),
            ("async iterable gives its async iterator", a, lambda it: self.assertIs(it, a)),
            ("not iterable", 1, None),
        ]
        for label, value, check in cases:
            with self.subTest(label):
                got = outcome(ret((O.CONST, value), (O.OBJECT_ITER, None)))
                if check is None:
                    self.assertEqual(got, ("raise", TypeError, "'int' object is not iterable"))
                else:
                    check(got[1])

    def test_errors(self):
        class DictRaises:
            @property
            def __dict__(self):
                raise ValueError("dict lookup")

        cases = [
            ("vars of int", O.OBJECT_VARS, 1, TypeError,
             "vars() argument must have __dict__ attribute"),
            ("vars other error", O.OBJECT_VARS, DictRaises(), ValueError, "dict lookup"),
            ("len of int", O.OBJECT_LEN, 1, TypeError, "object of type 'int' has no len()"),
            ("invert str", O.OBJECT_BIT_INVERT, "s", TypeError, None),
            ("not failing bool", O.OBJECT_NOT, FailingBool(), ValueError, "no bool"),
            ("truth failing bool", O.OBJECT_TRUTH, FailingBool(), ValueError, "no bool"),
            ("format const", O.OBJECT_FORMAT_CONST, "s", ValueError, None),
        ]
        for label, op, value, exc, message in cases:
            with self.subTest(label):
                arg = "d" if op == O.OBJECT_FORMAT_CONST else None
                got = outcome(ret((O.CONST, value), (op, arg)))
                self.assertEqual(got[:2], ("raise", exc))
                if message is not None:
                    self.assertEqual(got[2], message)

    def test_constant_format_spec_must_be_str(self):
        # A non-str constant spec is refused with a TypeError naming its type
        # (the host's own format would report a SystemError).
        nspec = spec(local=("x",))
        cases = [
            ("object", [(O.CONST, 255), (O.OBJECT_FORMAT_CONST, 8)]),
            ("var", [(O.CONST, 255), (O.VAR_STORE, "x"), (O.VAR_FORMAT_CONST, ("x", 8))]),
            ("fast", [(O.CONST, 255), (O.FAST_STORE, 0), (O.FAST_FORMAT_CONST, (0, 8))]),
        ]
        for label, rows in cases:
            with self.subTest(label):
                self.assertEqual(outcome(ret(*rows), nspec),
                                 ("raise", TypeError, "format spec must be str, not int"))

    def test_underruns(self):
        ops = [(O.NILP, None), (O.OBJECT_BIT_INVERT, None), (O.OBJECT_DIR, None),
               (O.OBJECT_ITER, None), (O.OBJECT_LEN, None), (O.OBJECT_NOT, None),
               (O.OBJECT_REPR, None), (O.OBJECT_TRUTH, None), (O.OBJECT_TYPE, None),
               (O.OBJECT_VARS, None), (O.OBJECT_FORMAT_CONST, ""), (O.OBJECT_FORMAT, 1),
               (O.OBJECT_FORMAT, 2), (O.OBJECT_DIVMOD, 2), (O.OBJECT_NEXT, 1),
               (O.OBJECT_NEXT, 2), (O.OBJECT_STR, 1)]
        for row in ops:
            with self.subTest(row[0].name, arg=row[1]):
                got = outcome(ret(row))
                self.assertEqual(got[:2], ("raise", RuntimeError))
                self.assertIn("underrun", got[2])


class CountedTest(unittest.TestCase):
    def test_divmod(self):
        self.assertEqual(run(ret((O.CONST, 7), (O.CONST, 2), (O.OBJECT_DIVMOD, 2))), (3, 1))
        got = outcome(ret((O.CONST, 1), (O.CONST, 0), (O.OBJECT_DIVMOD, 2)))
        self.assertEqual(got[:2], ("raise", ZeroDivisionError))

    def test_format(self):
        cases = [
            ("spec on stack", [(O.CONST, 3.14159), (O.CONST, ".2f"), (O.OBJECT_FORMAT, 2)], "3.14"),
            ("no spec", [(O.CONST, 3.5), (O.OBJECT_FORMAT, 1)], "3.5"),
            ("str", [(O.CONST, "s"), (O.CONST, ">3"), (O.OBJECT_FORMAT, 2)], "  s"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(ret(*rows)), expected)
        got = outcome(ret((O.CONST, "s"), (O.CONST, "d"), (O.OBJECT_FORMAT, 2)))
        self.assertEqual(got[:2], ("raise", ValueError))

    def test_str(self):
        many = list(range(20))
        cases = [
            ("none", [(O.OBJECT_STR, 0)], ""),
            ("three", [(O.CONST, "a"), (O.CONST, 1), (O.CONST, None), (O.OBJECT_STR, 3)],
             "a1None"),
            ("one int", [(O.CONST, 12), (O.OBJECT_STR, 1)], "12"),
            # More values than a segment holds: the tail is gathered first.
            ("across segments", [*[(O.CONST, i) for i in many], (O.OBJECT_STR, 20)],
             "".join(map(str, many))),
            ("leaves the rest", [(O.CONST, "keep"), (O.CONST, "x"), (O.CONST, "y"),
                                 (O.OBJECT_STR, 2), (O.POP, 1)], "keep"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(ret(*rows)), expected)

    def test_bad_counts_raise_before_popping(self):
        # The stacks are empty: a count error, not an underrun, shows that
        # nothing was popped first.
        cases = [
            ("divmod 3", (O.OBJECT_DIVMOD, 3), RuntimeError, "OBJECT_DIVMOD: only arg 2 supported"),
            ("divmod 1", (O.OBJECT_DIVMOD, 1), RuntimeError, "OBJECT_DIVMOD: only arg 2 supported"),
            ("format 0", (O.OBJECT_FORMAT, 0), RuntimeError,
             "OBJECT_FORMAT: only arg 1 or 2 supported"),
            ("format 3", (O.OBJECT_FORMAT, 3), RuntimeError,
             "OBJECT_FORMAT: only arg 1 or 2 supported"),
            ("next 0", (O.OBJECT_NEXT, 0), ValueError, "OBJECT_NEXT arg must be 1 or 2, got 0"),
            ("next 3", (O.OBJECT_NEXT, 3), ValueError, "OBJECT_NEXT arg must be 1 or 2, got 3"),
        ]
        for label, row, exc, message in cases:
            with self.subTest(label):
                self.assertEqual(outcome(ret(row)), ("raise", exc, message))

    def test_popped_values_released_on_failure(self):
        # Each program fails after popping the marker (or while it is on the
        # stack); the marker must be back to its count afterwards.
        m = Marker()
        programs = [
            ("divmod", [(O.CONST, m), (O.CONST, 0), (O.OBJECT_DIVMOD, 2)]),
            ("divmod underrun after b", [(O.CONST, m), (O.OBJECT_DIVMOD, 2)]),
            ("format spec underrun", [(O.CONST, m), (O.OBJECT_FORMAT, 2)]),
            ("format bad spec", [(O.CONST, 1), (O.CONST, m), (O.OBJECT_FORMAT, 2)]),
            ("str failing", [(O.CONST, m), (O.CONST, FailingStr()), (O.OBJECT_STR, 2)]),
            ("str underrun", [(O.CONST, m), (O.OBJECT_STR, 2)]),
            ("len", [(O.CONST, m), (O.OBJECT_LEN, None)]),
            ("next default underrun", [(O.CONST, m), (O.OBJECT_NEXT, 2)]),
            ("next not an iterator", [(O.CONST, [1]), (O.CONST, m), (O.OBJECT_NEXT, 2)]),
            ("next failing", [(O.CONST, RaisingIter()), (O.CONST, m), (O.OBJECT_NEXT, 2)]),
        ]
        for label, rows in programs:
            with self.subTest(label):
                c = code(ret(*rows))
                before = sys.getrefcount(m)
                for _ in range(20):
                    with self.assertRaises(Exception):
                        drive(lib.Expression(c, namespace())())
                self.assertEqual(sys.getrefcount(m), before)


class CompareTest(unittest.TestCase):
    def test_compare_var(self):
        for x, expected in [(5, True), (10, False), (0, False), (-1, False), (9, True)]:
            with self.subTest(x=x):
                rows = ret((O.OBJECT_COMPARE_VAR, (LT, 0, "x", 10)))
                self.assertIs(run(rows, S, x=x), expected)

    def test_compare_fast(self):
        # The slot holds the value itself, a plain Ref, a ConstantRef or a
        # reference read by its type.
        cases = [
            ("raw", [(O.CONST, 5), (O.FAST_STORE, 0)], True),
            ("raw false", [(O.CONST, 10), (O.FAST_STORE, 0)], False),
            ("ref", [(O.CONST, lib.Ref("r", 5)), (O.FAST_BIND, 0)], True),
            ("constant ref", [(O.CONST, lib.ConstantRef("c", 11)), (O.FAST_BIND, 0)], False),
            ("dynamic ref", [(O.CONST, lib.DynamicRef("d", lambda: 3)), (O.FAST_BIND, 0)], True),
        ]
        for label, setup, expected in cases:
            with self.subTest(label):
                rows = ret(*setup, (O.OBJECT_COMPARE_FAST, (LT, 0, 0, 10)))
                self.assertIs(run(rows, S), expected)

    def test_chain_stops_at_first_false_link(self):
        no = Answer(False)
        r = Recorder({"gt": no, "lt": Answer(True)})
        got = run(ret((O.OBJECT_COMPARE_VAR, (LT, 0, "x", 10))), S, x=r)
        self.assertIs(got, no)
        self.assertEqual(r.calls, [("gt", 0)])
        yes = Answer(True)
        last = Answer(False)
        r = Recorder({"gt": yes, "lt": last})
        self.assertIs(run(ret((O.OBJECT_COMPARE_FAST, (LT, 0, 0, 10))), S, x=r), last)
        self.assertEqual(r.calls, [("gt", 0), ("lt", 10)])

    def test_errors(self):
        IS = int(lib.Compare.IS)
        cases = [
            ("unbound name", ret((O.OBJECT_COMPARE_VAR, (LT, 0, "nope", 10))), NameError,
             "No such reference: nope"),
            ("empty slot", ret((O.OBJECT_COMPARE_FAST, (LT, 0, 1, 10))), NameError,
             "Empty reference: y"),
            ("identity takes two", ret((O.CONST, 1), (O.VAR_STORE, "x"),
                                       (O.OBJECT_COMPARE_VAR, (IS, 0, "x", 10))), TypeError,
             None),
            ("host comparison", ret((O.CONST, "s"), (O.FAST_STORE, 0),
                                    (O.OBJECT_COMPARE_FAST, (LT, 0, 0, 10))), TypeError, None),
        ]
        for label, rows, exc, message in cases:
            with self.subTest(label):
                got = outcome(rows, S)
                self.assertEqual(got[:2], ("raise", exc))
                if message is not None:
                    self.assertEqual(got[2], message)


class NextHostTest(unittest.TestCase):
    def test_host_iterators(self):
        cases = [
            ("item", [(O.CONST, iter([1, 2])), (O.OBJECT_NEXT, 1)], ("value", 1)),
            ("item with default", [(O.CONST, iter("a")), (O.CONST, "d"), (O.OBJECT_NEXT, 2)],
             ("value", "a")),
            ("exhausted default", [(O.CONST, iter(())), (O.CONST, "d"), (O.OBJECT_NEXT, 2)],
             ("value", "d")),
            ("explicit StopIteration default", [(O.CONST, StopIter()), (O.CONST, "d"),
                                                (O.OBJECT_NEXT, 2)], ("value", "d")),
            ("exhausted", [(O.CONST, iter(())), (O.OBJECT_NEXT, 1)],
             ("raise", StopIteration, "")),
            ("host generator", [(O.CONST, (i for i in "xy")), (O.OBJECT_NEXT, 1)],
             ("value", "x")),
            ("not an iterator", [(O.CONST, [1]), (O.OBJECT_NEXT, 1)],
             ("raise", TypeError, "not an iterator")),
            ("iterator error", [(O.CONST, RaisingIter()), (O.CONST, 0), (O.OBJECT_NEXT, 2)],
             ("raise", ValueError, "boom")),
            ("anext raises StopAsyncIteration", [(O.CONST, AnextRaises(StopAsyncIteration())),
                                                 (O.CONST, "d"), (O.OBJECT_NEXT, 2)],
             ("value", "d")),
            ("anext raises StopAsyncIteration no default",
             [(O.CONST, AnextRaises(StopAsyncIteration())), (O.OBJECT_NEXT, 1)],
             ("raise", StopIteration, "")),
            ("anext raises", [(O.CONST, AnextRaises(KeyError("k"))), (O.OBJECT_NEXT, 1)],
             ("raise", KeyError, "'k'")),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(outcome(ret(*rows)), expected)

    def test_steps_in_order(self):
        it = iter([1, 2])
        rows = ret((O.CONST, it), (O.FAST_STORE, 0), (O.FAST, 0), (O.OBJECT_NEXT, 1),
                   (O.FAST, 0), (O.OBJECT_NEXT, 1), (O.FAST, 0), (O.CONST, "end"),
                   (O.OBJECT_NEXT, 2), (O.BUILD_LIST, 3))
        self.assertEqual(run(rows, S), [1, 2, "end"])

    def test_var_and_fast_next_share_the_step(self):
        cases = [
            ("var", [(O.CONST, iter([4])), (O.VAR_STORE, "x"), (O.VAR_NEXT, ("x", 1))], 4),
            ("fast default", [(O.CONST, iter(())), (O.FAST_STORE, 0), (O.CONST, "d"),
                              (O.FAST_NEXT, (0, 2))], "d"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(run(ret(*rows), S), expected)


class NextAsyncTest(unittest.TestCase):
    """OBJECT_NEXT over host async iterators inside a compiled coroutine run
    by asyncio."""

    def run_async(self, rows):
        async def main():
            return await lib.Expression(code(rows, S), namespace(S))()
        return asyncio.run(main())

    def test_completes_at_once(self):
        rows = ret((O.CONST, AsyncIt([1, 2])), (O.FAST_STORE, 0), (O.FAST, 0),
                   (O.OBJECT_NEXT, 1), (O.FAST, 0), (O.OBJECT_NEXT, 1), (O.FAST, 0),
                   (O.CONST, "end"), (O.OBJECT_NEXT, 2), (O.BUILD_LIST, 3))
        self.assertEqual(self.run_async(rows), [1, 2, "end"])

    def test_suspends_and_item_arrives_later(self):
        rows = ret((O.CONST, AsyncIt([1, 2], suspend=True)), (O.FAST_STORE, 0), (O.FAST, 0),
                   (O.OBJECT_NEXT, 1), (O.FAST, 0), (O.OBJECT_NEXT, 1), (O.FAST, 0),
                   (O.CONST, "end"), (O.OBJECT_NEXT, 2), (O.BUILD_LIST, 3))
        self.assertEqual(self.run_async(rows), [1, 2, "end"])

    def test_regions_around_a_suspended_next_stay_intact(self):
        # The item that comes back after the suspension answers the next
        # and leaves nothing on the chain: the try and finally regions
        # opened before it are found and closed as usual.
        nexts = [(O.FAST, 0), (O.OBJECT_NEXT, 1), (O.FAST, 0), (O.OBJECT_NEXT, 1), (O.BUILD_LIST, 2)]
        cases = {
            "try": [(O.PUSH_TRY, "h"), *nexts, (O.CLEAR_TRY, None), (O.JUMP, "end"),
                    (O.LABEL, "h"), (O.CONST, "handled"), (O.LABEL, "end"), (O.POP_TRY, None)],
            "finally": [(O.PUSH_FINALLY, "fin"), *nexts, (O.CLEAR_FINALLY, None), (O.LABEL, "fin"),
                        (O.POP_FINALLY, None)],
        }
        for label, body in cases.items():
            for suspend in (False, True):
                with self.subTest(label, suspend=suspend):
                    rows = ret((O.CONST, AsyncIt([1, 2, 3], suspend=suspend)), (O.FAST_STORE, 0), *body)
                    self.assertEqual(self.run_async(rows), [1, 2])

    def test_failure_after_suspension(self):
        class Failing(AsyncIt):
            async def __anext__(self):
                await asyncio.sleep(0)
                raise KeyError("late")

        rows = ret((O.CONST, Failing([])), (O.CONST, "d"), (O.OBJECT_NEXT, 2))
        with self.assertRaisesRegex(KeyError, "late"):
            self.run_async(rows)

    def test_demand_path(self):
        # A step that completes at once runs on the demand path; one that
        # would suspend raises the sync violation at the next operation.
        f = function(ret((O.CONST, AsyncIt([7])), (O.OBJECT_NEXT, 1)))
        self.assertEqual(lib.demand_call(f), 7)
        f = function(ret((O.CONST, AsyncIt([7], suspend=True)), (O.CONST, "d"), (O.OBJECT_NEXT, 2)))
        with self.assertRaisesRegex(lib.QelvaniSyncViolation,
                                    "async suspension is not allowed in demand_sync"):
            lib.demand_call(f)

    def test_dropped_while_suspended(self):
        # A coroutine suspended inside a next operation holds the iterator
        # and the default through the NEXT node; dropping it releases both.
        it, d = AsyncIt([1], suspend=True), Marker()
        before = sys.getrefcount(it), sys.getrefcount(d)
        c = code(ret((O.CONST, it), (O.CONST, d), (O.OBJECT_NEXT, 2)))
        coro = lib.Expression(c, namespace())()
        coro.send(None)
        del coro, c
        self.assertEqual((sys.getrefcount(it), sys.getrefcount(d)), before)

    def test_exhausted_without_default(self):
        rows = ret((O.CONST, AsyncIt([], suspend=True)), (O.OBJECT_NEXT, 1))
        with self.assertRaises(RuntimeError) as cm:
            self.run_async(rows)
        self.assertIsInstance(cm.exception.__cause__, StopIteration)


def generator(rows, **bindings):
    """A compiled generator (an AsyncGenerator) running rows over a namespace
    holding the bindings as locals."""
    nspec = spec(local=tuple(bindings))
    return lib.Expression(code(rows, nspec), namespace(nspec, **bindings))()


GEN12 = [(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1), (O.RETURN_CONST, "r")]
# A generator that ends before its first item (the yield makes it one) and
# one whose body fails before it.
GEN_EMPTY = [(O.RETURN_CONST, "r"), (O.YIELD_CONST, 1), (O.RETURN_CONST, None)]
GEN_FAILS = [(O.CONST, 1), (O.CONST, 0), (O.OBJECT_DIVMOD, 2), (O.YIELD, 1), (O.RETURN_CONST, None)]

# Three next operations over the iterator in slot 0: two without a default,
# one with the default "end".
NEXT3 = [(O.FAST_STORE, 0), (O.FAST, 0), (O.OBJECT_NEXT, 1), (O.FAST, 0), (O.OBJECT_NEXT, 1),
         (O.FAST, 0), (O.CONST, "end"), (O.OBJECT_NEXT, 2), (O.BUILD_LIST, 3)]


class NextNativeTest(unittest.TestCase):
    """OBJECT_NEXT over compiled generators: the generator's body runs in
    the consumer's drive and each item reaches the NEXT node."""

    def outcome(self, rows):
        return outcome(rows, S)

    def test_items_then_default(self):
        self.assertIsInstance(generator(GEN12), lib.AsyncGenerator)
        self.assertEqual(self.outcome(ret((O.CONST, generator(GEN12)), *NEXT3)),
                         ("value", [1, 2, "end"]))

    def test_exhausted(self):
        cases = [
            ("no default", [(O.CONST, generator(GEN_EMPTY)), (O.OBJECT_NEXT, 1)],
             ("raise", StopIteration, "")),
            ("default", [(O.CONST, generator(GEN_EMPTY)), (O.CONST, "d"), (O.OBJECT_NEXT, 2)],
             ("value", "d")),
            ("body fails", [(O.CONST, generator(GEN_FAILS)), (O.CONST, "d"), (O.OBJECT_NEXT, 2)],
             ("raise", ZeroDivisionError, "integer division or modulo by zero")),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.outcome(ret(*rows)), expected)

    def test_iter_of_a_provider_is_itself(self):
        g = generator(GEN12)
        got = self.outcome(ret((O.CONST, g), (O.OBJECT_ITER, None)))
        self.assertEqual(got[0], "value")
        self.assertIs(got[1], g)

    def test_consumer_dropped_while_generator_awaits(self):
        # The generator's span waits on a host awaitable inside the
        # consumer's drive, below the NEXT node that holds the default; the
        # consumer dropped there releases the node's references.
        class Aw:
            def __await__(self):
                yield "tick"

        d = Marker()
        body = [(O.VAR, "aw"), (O.AWAIT, 1), (O.YIELD, 1), (O.RETURN_CONST, None)]
        g = generator(body, aw=Aw())
        before = sys.getrefcount(g), sys.getrefcount(d)
        c = code(ret((O.CONST, g), (O.CONST, d), (O.OBJECT_NEXT, 2)), S)
        coro = lib.Expression(c, namespace(S))()
        self.assertEqual(coro.send(None), "tick")
        del coro, c
        self.assertEqual((sys.getrefcount(g), sys.getrefcount(d)), before)

    def test_generator_suspending_in_its_body(self):
        # The generator awaits a host awaitable between its items: the
        # consumer's drive suspends with it under asyncio.
        sleep = asyncio.sleep
        body = [(O.YIELD_CONST, 1), (O.POP, 1), (O.VAR, "sleep"), (O.CONST, 0), (O.CALL, 1),
                (O.AWAIT, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1), (O.RETURN_CONST, None)]

        async def main():
            g = generator(body, sleep=sleep)
            return await lib.Expression(code(ret((O.CONST, g), *NEXT3), S), namespace(S))()
        self.assertEqual(asyncio.run(main()), [1, 2, "end"])


class LeakTest(LeakCheck, unittest.TestCase):
    def test_no_leaks(self):
        m = Marker()
        programs = {
            "unary": [(O.CONST, [m]), (O.OBJECT_LEN, None), (O.CONST, m), (O.NILP, None),
                      (O.CONST, m), (O.OBJECT_TYPE, None), (O.BUILD_LIST, 3)],
            "str": [(O.CONST, m), (O.CONST, 1), (O.OBJECT_STR, 2)],
            "compare": [(O.OBJECT_COMPARE_VAR, (LT, 0, "x", 10))],
            "next": [(O.CONST, iter(())), (O.CONST, m), (O.OBJECT_NEXT, 2)],
            "format": [(O.CONST, 2.5), (O.CONST, ".1f"), (O.OBJECT_FORMAT, 2)],
        }
        for label, rows in programs.items():
            with self.subTest(label):
                c = code(ret(*rows), S)

                def once():
                    ns = namespace(S, x=5)
                    drive(lib.Expression(c, ns)())

                self.assertNoLeak(once, repeat=2000)

    def test_defaults_and_operands_released(self):
        # A leaked reference to an existing object allocates nothing, so the
        # marker's count is checked on the paths that succeed: the default
        # unused, the default pushed and dropped, and operands consumed.
        m = Marker()
        programs = {
            "host item": lambda: [(O.CONST, iter("a")), (O.CONST, m), (O.OBJECT_NEXT, 2)],
            "host default": lambda: [(O.CONST, iter(())), (O.CONST, m), (O.OBJECT_NEXT, 2)],
            "async item": lambda: [(O.CONST, AsyncIt([1], suspend=True)), (O.CONST, m),
                                   (O.OBJECT_NEXT, 2)],
            "async default": lambda: [(O.CONST, AsyncIt([], suspend=True)), (O.CONST, m),
                                      (O.OBJECT_NEXT, 2)],
            "native item": lambda: [(O.CONST, generator(GEN12)), (O.CONST, m), (O.OBJECT_NEXT, 2)],
            "native default": lambda: [(O.CONST, generator(GEN_EMPTY)), (O.CONST, m),
                                       (O.OBJECT_NEXT, 2)],
            "unary": lambda: [(O.CONST, m), (O.OBJECT_TYPE, None)],
            "str": lambda: [(O.CONST, m), (O.CONST, m), (O.OBJECT_STR, 2)],
            "format": lambda: [(O.CONST, m), (O.OBJECT_FORMAT, 1)],
            "compare var": lambda: [(O.CONST, m), (O.VAR_STORE, "x"),
                                    (O.OBJECT_COMPARE_VAR, (int(lib.Compare.NE), 0, "x", m))],
            "compare fast": lambda: [(O.CONST, m), (O.FAST_STORE, 1),
                                     (O.OBJECT_COMPARE_FAST, (int(lib.Compare.NE), m, 1, 0))],
        }
        for label, rows in programs.items():
            with self.subTest(label):
                before = sys.getrefcount(m)
                for _ in range(20):
                    drive(lib.Expression(code([*rows(), (O.RETURN_CONST, None)], S),
                                         namespace(S))())
                self.assertEqual(sys.getrefcount(m), before)

    def test_async_and_native_paths_do_not_leak(self):
        # asyncio.sleep(0) yields None, so drive() can step the suspending
        # iterator without an event loop.
        programs = {
            "async at once": lambda: ret((O.CONST, AsyncIt([1, 2])), *NEXT3),
            "async suspending": lambda: ret((O.CONST, AsyncIt([1, 2], suspend=True)), *NEXT3),
            "native": lambda: ret((O.CONST, generator(GEN12)), *NEXT3),
        }
        for label, rows in programs.items():
            with self.subTest(label):
                def once():
                    self.assertEqual(drive(lib.Expression(code(rows(), S), namespace(S))()),
                                     [1, 2, "end"])

                self.assertNoLeak(once, repeat=1000)

    def test_error_paths_do_not_leak(self):
        c = code(ret((O.CONST, RaisingIter()), (O.CONST, Marker()), (O.OBJECT_NEXT, 2)))

        def once():
            try:
                drive(lib.Expression(c, namespace())())
            except ValueError:
                pass

        self.assertNoLeak(once, repeat=2000)


if __name__ == "__main__":
    unittest.main()
