"""Dynamic-wind regions: PUSH_WIND and POP_WIND.

The before thunk runs when the region opens, the after thunk exactly once on
every way out of the body that had started (normal end, raise, return,
break, continue), innermost region first. A thunk is None or an evaluator
callable: a host call wrapped in a partial finishes at once, a compiled
function runs as a frame above the region's node, and a thunk whose value is
awaitable is awaited. What was leaving the region (the body's value, an
exception, a return, a break) goes on once the after thunk is done; an
after thunk that raises while an exception leaves takes that exception as its
context.
"""

import asyncio
import re
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, function, run, spec
from tests.support import LeakCheck

GE = int(lib.Compare.GE) | 0x20  # field 2 is a constant
I = spec(local=("i",))


class Log(list):
    """What the thunks did, in order. host(tag) is a thunk that finishes at
    once, compiled(tag) one that runs as a frame, awaiting(tag) one whose
    value is a host coroutine and compiled_await(tag) a frame that awaits
    one; each appends tag when it runs."""

    def note(self, tag):
        self.append(tag)
        return tag

    async def later(self, tag):
        await asyncio.sleep(0)
        self.append(tag)
        return tag

    def host(self, tag):
        return lib.partial(self.note, tag)

    def compiled(self, tag):
        return function([(O.CONST, self.host(tag)), (O.CALL, 0), (O.RETURN, 1)])

    def awaiting(self, tag):
        return lib.partial(self.later, tag)

    def compiled_await(self, tag):
        return function([(O.CONST, self.awaiting(tag)), (O.CALL, 0), (O.AWAIT, 1), (O.RETURN, 1)])

    def failing(self, tag, exc):
        """A thunk that finishes at once: it notes tag and raises exc."""
        def fail():
            self.append(tag)
            raise exc
        return lib.partial(fail)


SYNC_KINDS = ("host", "compiled")
ASYNC_KINDS = ("awaiting", "compiled_await")


def wind(before, after, body):
    """A wind region over body with the two thunks."""
    return [(O.CONST, before), (O.CONST, after), (O.PUSH_WIND, 2), *body, (O.POP_WIND, None)]


def in_loop(rows):
    """rows inside a loop that runs them while i < 2 and breaks with i."""
    return [(O.FAST_STORE_CONST, (0, 0)), (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (GE, 0, 2, "body")), (O.FAST, 0), (O.BREAK, 1),
            (O.LABEL, "body"), (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)), *rows,
            (O.POP_LOOP, None), (O.RETURN, 1)]


ERR = ValueError("body")

# Ways out of one region: (name, rows, expected outcome, thunk runs). The
# outcome is ("value", v) or ("raise", exception class); the raise makes a
# fresh exception each time, so that repeated runs do not grow one traceback.
WAYS_OUT = [
    ("normal end", lambda b, a: [*wind(b, a, [(O.CONST, "body")]), (O.RETURN, 1)],
     ("value", "body"), ["before", "after"]),
    ("raise", lambda b, a: [*wind(b, a, [(O.CONST, ValueError), (O.RAISE, 1)]), (O.RETURN, 1)],
     ("raise", ValueError), ["before", "after"]),
    ("return", lambda b, a: [*wind(b, a, [(O.CONST, "ret"), (O.RETURN, 1)]), (O.RETURN, 1)],
     ("value", "ret"), ["before", "after"]),
    ("break", lambda b, a: in_loop([*wind(b, a, [(O.CONST, "out"), (O.BREAK, 1)]),
                                    (O.POP, 1), (O.CONTINUE, 0)]),
     ("value", "out"), ["before", "after"]),
    ("continue", lambda b, a: in_loop([*wind(b, a, [(O.CONTINUE, 0)]), (O.POP, 1),
                                       (O.CONTINUE, 0)]),
     ("value", 2), ["before", "after", "before", "after"]),
]


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", exc)


def as_expected(got, want):
    """got in the form of want: a raised exception is given by its class when
    want names a class."""
    if got[0] == "raise" and isinstance(want[1], type):
        return ("raise", type(got[1]))
    return got


class WindWaysOutTest(unittest.TestCase, LeakCheck):
    def test_after_runs_once_on_every_way_out(self):
        for kind in SYNC_KINDS:
            for name, rows, want, runs in WAYS_OUT:
                with self.subTest(kind=kind, way=name):
                    log = Log()
                    make = getattr(log, kind)
                    got = outcome(lambda: run(rows(make("before"), make("after")), I))
                    self.assertEqual(as_expected(got, want), want)
                    self.assertEqual(log, runs)

    def test_awaiting_thunks_under_asyncio(self):
        for kind in ASYNC_KINDS:
            for name, rows, want, runs in WAYS_OUT:
                with self.subTest(kind=kind, way=name):
                    log = Log()
                    make = getattr(log, kind)
                    c = code(rows(make("before"), make("after")), I)

                    def go():
                        ns = I.get_namespace(None)
                        return asyncio.run(lib.Expression(c, ns)())
                    self.assertEqual(as_expected(outcome(go), want), want)
                    self.assertEqual(log, runs)

    def test_nested_regions_unwind_innermost_first(self):
        for kind in SYNC_KINDS:
            for name, body, want in [
                    ("normal end", [(O.CONST, "body")], ("value", "body")),
                    ("raise", [(O.CONST, ValueError), (O.RAISE, 1)], ("raise", ValueError)),
                    ("return", [(O.CONST, "ret"), (O.RETURN, 1)], ("value", "ret"))]:
                with self.subTest(kind=kind, way=name):
                    log = Log()
                    make = getattr(log, kind)
                    inner = wind(make("b2"), make("a2"), body)
                    rows = [*wind(make("b1"), make("a1"), inner), (O.RETURN, 1)]
                    self.assertEqual(as_expected(outcome(lambda: run(rows)), want), want)
                    self.assertEqual(log, ["b1", "b2", "a2", "a1"])

    def test_mixed_kinds_nest(self):
        # A compiled after thunk inside a host one and the other way round,
        # on the raise path where each holds the exception in turn.
        log = Log()
        inner = wind(log.host("b2"), log.compiled("a2"), [(O.CONST, ERR), (O.RAISE, 1)])
        rows = [*wind(log.compiled("b1"), log.host("a1"), inner), (O.RETURN, 1)]
        with self.assertRaises(ValueError) as cm:
            run(rows)
        self.assertIs(cm.exception, ERR)
        self.assertEqual(log, ["b1", "b2", "a2", "a1"])

    def test_raise_caught_outside_the_region(self):
        # The region is gone when the handler runs: code after it sees the
        # enclosing block, and the handled exception is the body's.
        for kind in SYNC_KINDS:
            with self.subTest(kind=kind):
                log = Log()
                make = getattr(log, kind)
                seen = []
                rows = [(O.CONST, "below"), (O.PUSH_TRY, "h"),
                        *wind(make("before"), make("after"), [(O.CONST, ERR), (O.RAISE, 1)]),
                        (O.CLEAR_TRY, None), (O.LABEL, "h"),
                        (O.CONST, lambda: seen.append(sys.exception())), (O.CALL, 0),
                        (O.POP_TRY, None), (O.BUILD_LIST, 2), (O.RETURN, 1)]
                self.assertEqual(run(rows), ["below", None])
                self.assertEqual(seen, [ERR])
                self.assertEqual(log, ["before", "after"])

    def test_one_thunk_forms(self):
        log = Log()
        for arg, thunks, runs in [
                (1, (None,), []),
                (1, (log.host("before"),), ["before"]),
                (2, (None, None), []),
                (2, (None, log.compiled("after")), ["after"]),
                (2, (log.compiled("before"), None), ["before"])]:
            with self.subTest(thunks=thunks):
                del log[:]
                rows = [*((O.CONST, t) for t in thunks), (O.PUSH_WIND, arg), (O.CONST, "body"),
                        (O.POP_WIND, None), (O.RETURN, 1)]
                self.assertEqual(run(rows), "body")
                self.assertEqual(log, runs)

    def test_a_thunk_that_tail_calls(self):
        log = Log()
        tail = function([(O.CONST, log.host("t")), (O.TAIL_CALL, 0)])
        for body, want in [([(O.CONST, "body")], "body"),
                           ([(O.CONST, "ret"), (O.RETURN, 1)], "ret")]:
            with self.subTest(body=body):
                del log[:]
                self.assertEqual(run([*wind(tail, tail, body), (O.RETURN, 1)]), want)
                self.assertEqual(log, ["t", "t"])

    def test_tail_calls_in_the_body(self):
        # A function called from the body hands its frame on by tail calls
        # (to a compiled and then a host callable): the region's after thunk
        # still runs once, after them, also when the body then returns.
        for kind in SYNC_KINDS:
            with self.subTest(kind=kind):
                log = Log()
                make = getattr(log, kind)
                g = function([(O.CONST, log.host("g")), (O.TAIL_CALL, 0)])
                h = function([(O.CONST, g), (O.TAIL_CALL, 0)])
                rows = [*wind(make("before"), make("after"), [(O.CONST, h), (O.CALL, 0)]),
                        (O.RETURN, 1)]
                self.assertEqual(run(rows), "g")
                self.assertEqual(log, ["before", "g", "after"])
                del log[:]
                f = function([*wind(make("before"), make("after"),
                                    [(O.CONST, h), (O.CALL, 0), (O.RETURN, 1)]), (O.RETURN, 1)])
                self.assertEqual(run([(O.CONST, f), (O.CALL, 0), (O.RETURN, 1)]), "g")
                self.assertEqual(log, ["before", "g", "after"])

    def test_no_leak(self):
        log = Log()
        cases = [(kind, rows) for kind in SYNC_KINDS for _, rows, _, _ in WAYS_OUT]
        thunks = {kind: (getattr(log, kind)("b"), getattr(log, kind)("a")) for kind in SYNC_KINDS}
        codes = [code(rows(*thunks[kind]), I) for kind, rows in cases]

        def once():
            for c in codes:
                outcome(lambda: lib.Expression(c, I.get_namespace(None))().send(None))
            del log[:]
        self.assertNoLeak(once, repeat=300)


class WindFailuresTest(unittest.TestCase, LeakCheck):
    def test_before_thunk_raises(self):
        # The body never starts and the after thunk never runs.
        for before_kind in ("host", "compiled"):
            with self.subTest(before=before_kind):
                log = Log()
                err = KeyError("before")
                before = log.failing("before", err)
                if before_kind == "compiled":
                    before = function([(O.CONST, before), (O.CALL, 0), (O.RETURN, 1)])
                body = [(O.CONST, log.host("body")), (O.CALL, 0)]
                rows = [*wind(before, log.host("after"), body),
                        (O.RETURN, 1)]
                with self.assertRaises(KeyError) as cm:
                    run(rows)
                self.assertIs(cm.exception, err)
                self.assertEqual(log, ["before"])

    def test_after_thunk_raising_keeps_the_carried_exception_as_context(self):
        for kind in SYNC_KINDS:
            with self.subTest(kind=kind):
                log = Log()
                late = KeyError("after")
                after = log.failing("after", late)
                if kind == "compiled":
                    after = function([(O.CONST, after), (O.CALL, 0), (O.RETURN, 1)])
                body = ValueError("body")
                rows = [*wind(None, after, [(O.CONST, body), (O.RAISE, 1)]), (O.RETURN, 1)]
                with self.assertRaises(KeyError) as cm:
                    run(rows)
                self.assertIs(cm.exception, late)
                self.assertIs(cm.exception.__context__, body)
                self.assertEqual(log, ["after"])

    def test_after_thunk_raising_on_the_other_ways_out(self):
        # The value, return or break that was leaving is dropped; the after
        # thunk still runs only once, and an outer region still unwinds.
        for kind in SYNC_KINDS:
            for name, rows, _, _ in WAYS_OUT:
                if name in ("raise", "continue"):
                    continue
                with self.subTest(kind=kind, way=name):
                    log = Log()
                    late = KeyError("after")
                    after = log.failing("after", late)
                    if kind == "compiled":
                        after = function([(O.CONST, after), (O.CALL, 0), (O.RETURN, 1)])
                    got = outcome(lambda: run(rows(log.host("before"), after), I))
                    self.assertEqual(got, ("raise", late))
                    self.assertIsNone(late.__context__)
                    self.assertEqual(log, ["before", "after"])

    def test_operand_errors(self):
        def plain():
            pass
        for arg, thunks, exc, message in [
                (0, (), ValueError, "PUSH_WIND: COUNT must be 1 or 2, got 0"),
                (3, (None, None, None), ValueError, "PUSH_WIND: COUNT must be 1 or 2, got 3"),
                (2, (None,), RuntimeError, "PUSH_WIND: stack underrun (before)"),
                (2, (), RuntimeError, "PUSH_WIND: stack underrun (after)"),
                (1, (), RuntimeError, "PUSH_WIND: stack underrun (before)"),
                (1, (plain,), TypeError, "PUSH_WIND: before thunk must be callable or nil"),
                (2, (plain, None), TypeError, "PUSH_WIND: before thunk must be callable or nil"),
                (2, (None, plain), TypeError, "PUSH_WIND: after thunk must be callable or nil"),
                (2, (None, 42), TypeError, "PUSH_WIND: after thunk must be callable or nil")]:
            with self.subTest(message=message, thunks=thunks):
                rows = [*((O.CONST, t) for t in thunks), (O.PUSH_WIND, arg), (O.CONST, "body"),
                        (O.POP_WIND, None), (O.RETURN, 1)]
                with self.assertRaisesRegex(exc, "^%s$" % re.escape(message)):
                    run(rows)

    def test_refused_thunks_are_released(self):
        def plain():
            pass
        rows = [(O.CONST, lib.partial(plain)), (O.CONST, plain), (O.PUSH_WIND, 2), (O.CONST, 1),
                (O.POP_WIND, None), (O.RETURN, 1)]
        c = code(rows)

        def once():
            with self.assertRaises(TypeError):
                lib.Expression(c, spec().get_namespace(None))().send(None)
        self.assertNoLeak(once, repeat=2000)


    def test_failing_paths_do_not_leak(self):
        log = Log()

        def failing(kind, tag):
            thunk = log.failing(tag, KeyError)  # a fresh instance each time
            if kind == "compiled":
                thunk = function([(O.CONST, thunk), (O.CALL, 0), (O.RETURN, 1)])
            return thunk

        codes = []
        for kind in SYNC_KINDS:
            codes.append(code([*wind(failing(kind, "b"), log.host("a"), [(O.CONST, 1)]),
                               (O.RETURN, 1)]))
            for _, rows, _, _ in WAYS_OUT:
                codes.append(code(rows(log.host("b"), failing(kind, "a")), I))

        def once():
            for c in codes:
                outcome(lambda: lib.Expression(c, I.get_namespace(None))().send(None))
            del log[:]
        self.assertNoLeak(once, repeat=300)


class WindAsyncTest(unittest.TestCase):
    def test_cancelled_in_the_body(self):
        # The task is cancelled while the body awaits: the after thunk runs
        # (and may itself await) before CancelledError leaves the region.
        log = Log()

        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            body = [(O.CONST, fut), (O.AWAIT, 1)]
            rows = [*wind(log.host("before"), log.awaiting("after"), body),
                    (O.RETURN, 1)]
            task = asyncio.ensure_future(lib.Expression(code(rows), spec().get_namespace(None))())
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return log

        self.assertEqual(asyncio.run(main()), ["before", "after"])

    def test_cancelled_in_the_after_thunk(self):
        # Cancelling the after thunk's await abandons it; the exception that
        # was leaving the region is kept as the context.
        log = Log()

        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            after = function([(O.CONST, fut), (O.AWAIT, 1), (O.RETURN, 1)])
            rows = [*wind(None, after, [(O.CONST, ERR), (O.RAISE, 1)]), (O.RETURN, 1)]
            task = asyncio.ensure_future(lib.Expression(code(rows), spec().get_namespace(None))())
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError as exc:
                return exc

        exc = asyncio.run(main())
        self.assertIsInstance(exc, asyncio.CancelledError)
        self.assertIs(exc.__context__, ERR)


if __name__ == "__main__":
    unittest.main()
