"""Predicate and application functions of the host called by the matcher:
a function of one positional parameter has its frame pushed directly, every
other callable goes through its own entry, and both behave as the host's own
call of it (results, errors, recursion limit, profiling, generators,
closures), from Matcher.match and from a compiled match case."""

import functools
import sys
import unittest

from tests.qelasm import O, run, spec
from tests.support import LeakCheck
from tests.test_matcher_run import case_rows, frozen, matcher

# [x, y] with a predicate on x; n as one element whose image under a
# function is 1.
GUARD = [("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ("CAPTURE", 1, -1), ("MATCH", 1, 2)]
APPLY = [("TEST", "LITERAL", 0), ("APP", 0, 0), ("CAPTURE", 0, 1)]


HIT = object()


def guard_match(p, subject):
    """The captures of GUARD over subject by Matcher.match and by a compiled
    case (the case answers the captures too); each None on a miss."""
    m = matcher(GUARD, slots=("x", "y"), externs=("p",))
    res = m.match(subject, p=p)
    by_match = dict(res.captures) if res else None
    fm = frozen(GUARD + [("FORM", 3)], slots=("x", "y"), externs=("p",))
    # a hit answers [x, y, HIT]; a miss answers the subject
    body = [(O.FAST, 0), (O.FAST, 1), (O.CONST, HIT), (O.BUILD_LIST, 3), (O.RETURN, 1)]
    got = run([(O.CONST, subject)] + case_rows(fm, ("p",), [(O.CONST, p)], body=body),
              spec(local=("x", "y")))
    by_case = {"x": got[0], "y": got[1]} if got[-1:] == [HIT] else None
    return by_match, by_case


def small(v):
    return v < 10


def with_default(v, limit=10):
    return v < limit


def with_kwonly(v, *, limit=10):
    return v < limit


def with_varargs(*vs):
    return vs[0] < 10


def with_kwargs(v, **kw):
    return v < 10


def truthy_object(v):
    return [] if v >= 10 else [v]


def generator(v):
    yield v


class Holder:
    def method(self, v):
        return v < 10

    @staticmethod
    def static(v):
        return v < 10


def closure_over_limit(limit):
    def p(v):
        return v < limit
    return p


def cell_of_argument(v):
    # the argument is a cell, read by the inner function
    return (lambda: v < 10)()


class TestHostPredicates(unittest.TestCase, LeakCheck):
    def test_kinds_of_callable(self):
        callables = [
            ("one parameter", small), ("default", with_default), ("keyword-only", with_kwonly),
            ("varargs", with_varargs), ("kwargs", with_kwargs), ("truthy result", truthy_object),
            ("lambda", lambda v: v < 10), ("closure", closure_over_limit(10)),
            ("argument cell", cell_of_argument), ("bound method", Holder().method),
            ("static method", Holder.static), ("partial", functools.partial(with_default, limit=10)),
            ("builtin", (10).__gt__),
        ]
        for name, p in callables:
            for subject, want in (([3, 4], {"x": 3, "y": 4}), ([30, 4], None), ([3], None)):
                with self.subTest(name, subject=subject):
                    self.assertEqual(guard_match(p, subject), (want, want))

    def test_generator_function_result_is_truthy(self):
        self.assertEqual(guard_match(generator, [1, 2]), ({"x": 1, "y": 2},) * 2)

    def test_code_replaced_after_first_call(self):
        def p(v):
            return v < 10

        self.assertEqual(guard_match(p, [1, 2])[0], {"x": 1, "y": 2})
        p.__code__ = with_default.__code__
        p.__defaults__ = (0,)
        self.assertEqual(guard_match(p, [1, 2]), (None, None))

    def test_errors_and_tracebacks(self):
        def boom(v):
            raise KeyError(v)

        m = matcher(GUARD, slots=("x", "y"), externs=("p",))
        for how, call in (("match", lambda: m.match([1, 2], p=boom)),
                          ("case", lambda: guard_match(boom, [1, 2]))):
            with self.subTest(how):
                try:
                    call()
                except KeyError as e:
                    tb = e.__traceback__
                else:
                    self.fail("no KeyError")
                names = []
                while tb:
                    names.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
                self.assertEqual(names[-1], "boom")

    def test_recursion_is_limited(self):
        m = matcher(GUARD, slots=("x", "y"), externs=("p",))

        def deeper(v):
            return bool(m.match([v + 1, 0], p=deeper))

        with self.assertRaises(RecursionError):
            m.match([0, 0], p=deeper)

        def forever(v):
            return forever(v)

        with self.assertRaises(RecursionError):
            m.match([0, 0], p=forever)
        self.assertTrue(m.match([0, 0], p=small))

    def test_profiler_sees_the_call(self):
        events = []

        def prof(frame, event, arg):
            if frame.f_code is small.__code__:
                events.append(event)

        m = matcher(GUARD, slots=("x", "y"), externs=("p",))
        sys.setprofile(prof)
        try:
            m.match([1, 2], p=small)
        finally:
            sys.setprofile(None)
        self.assertEqual(events, ["call", "return"])

    def test_application_function(self):
        m = matcher(APPLY, slots=("n",), consts=(1,), externs=("f",))
        for name, f in (("one parameter", len), ("python", lambda v: len(v)),
                        ("default", lambda v, k=0: len(v) + k)):
            with self.subTest(name):
                self.assertEqual(m.match([(7,)], f=f).captures, {"n": (7,)})
                self.assertFalse(m.match([(7, 8)], f=f))

    def test_calls_leave_nothing_behind(self):
        m = matcher(GUARD, slots=("x", "y"), externs=("p",))
        for name, p in (("one parameter", small), ("default", with_default),
                        ("generator", generator), ("closure", closure_over_limit(5))):
            with self.subTest(name):
                self.assertNoLeak(lambda: m.match([1, 2], p=p), repeat=3000)
                self.assertNoLeak(lambda: guard_match(p, [1, 2]), repeat=300)
        before = sys.getrefcount(small)
        for _ in range(100):
            m.match([1, 2], p=small)
        self.assertEqual(sys.getrefcount(small), before)


if __name__ == "__main__":
    unittest.main()
