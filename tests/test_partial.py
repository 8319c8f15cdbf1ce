"""Partial application: construction and flattening, host and compiled
calls, the host repr and the printed form, pickling and the state protocol,
attributes, weak references and release."""

import copy
import gc
import pickle
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import ADD, O, drive, expression, forwarding_loop, function, run
from tests.support import LeakCheck

partial = lib.partial


def f(*args, **kwargs):
    return args, kwargs


def g(*args, **kwargs):
    return "g", args, kwargs


class Sub(partial):
    pass


def state(p):
    return p.func, p.args, p.keywords


class ConstructionTest(unittest.TestCase):
    def test_members(self):
        p = partial(f, 1, a=2)
        self.assertEqual(state(p), (f, (1,), {"a": 2}))
        self.assertEqual(state(partial(f)), (f, (), {}))
        self.assertIs(lib.QelPartial, partial)
        self.assertEqual(partial.__module__, "qelvani.lib")
        self.assertEqual(partial.__mro__[1].__name__, "_QelEvaluated")
        for name in ("func", "args", "keywords"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(p, name, None)

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, "^QelPartial takes at least one argument$"):
            partial()
        with self.assertRaisesRegex(TypeError, "^the first argument must be callable$"):
            partial(5)

    def test_flattening(self):
        p = partial(partial(f, 1, a=1), 2, a=3)
        self.assertEqual(state(p), (f, (1, 2), {"a": 3}))
        deep = partial(partial(partial(f, 1), 2, b=1), 3, c=2)
        self.assertEqual(state(deep), (f, (1, 2, 3), {"b": 1, "c": 2}))

    def test_flattening_keeps_the_inner_partial_unchanged(self):
        inner = partial(f, 1, a=1)
        partial(inner, 2, a=3, b=4)
        self.assertEqual(state(inner), (f, (1,), {"a": 1}))

    def test_subclass_instances_are_not_flattened(self):
        inner = Sub(f, 1)
        p = partial(inner, 2)
        self.assertIs(p.func, inner)
        self.assertEqual(p.args, (2,))
        # A subclass built on a plain partial flattens it.
        s = Sub(partial(f, 1), 2)
        self.assertIs(type(s), Sub)
        self.assertEqual(state(s), (f, (1, 2), {}))

    def test_inner_instance_dict_is_not_looked_at(self):
        inner = partial(f, 1)
        inner.note = "x"
        self.assertEqual(state(partial(inner, 2)), (f, (1, 2), {}))


class HostCallTest(unittest.TestCase, LeakCheck):
    def test_merge(self):
        self.assertEqual(partial(f, 1, a=1)(2, a=5, b=6), ((1, 2), {"a": 5, "b": 6}))
        self.assertEqual(partial(f)(), ((), {}))
        self.assertEqual(partial(f, a=1, b=2)(b=3), ((), {"a": 1, "b": 3}))
        # Call keywords override in the stored order.
        self.assertEqual(list(partial(f, a=1, b=2)(c=0, a=3)[1]), ["a", "b", "c"])

    def test_many_arguments(self):
        p = partial(f, *range(12), **{"k%d" % i: i for i in range(8)})
        args, kwargs = p(*range(12, 20), k1=-1, z=0)
        self.assertEqual(args, tuple(range(20)))
        self.assertEqual(kwargs, dict({"k%d" % i: i for i in range(8)}, k1=-1, z=0))

    def test_errors_pass(self):
        with self.assertRaises(ZeroDivisionError):
            partial(lambda a, b: a / b, 1)(0)

    def test_subclass_call_override_is_used_by_the_host(self):
        class Loud(partial):
            def __call__(self, *args):
                return "loud"
        self.assertEqual(Loud(f, 1)(2), "loud")
        self.assertEqual(Sub(f, 1)(2), ((1, 2), {}))

    def test_calling_itself_ends_in_recursion_error(self):
        p = partial(f)
        p.__setstate__((p, (), None, None))
        with self.assertRaises(RecursionError):
            p()

    def test_the_callable_outlives_a_state_change_during_the_call(self):
        p = partial(f)

        def reset(*args, **kwargs):
            p.__setstate__((f, (), None, None))
            return args, kwargs
        p.__setstate__((reset, (1, 2), {"k": 3}, None))
        del reset
        self.assertEqual(p(), ((1, 2), {"k": 3}))
        self.assertEqual(state(p), (f, (), {}))

    def test_no_leak(self):
        p = partial(f, 1, a=1)
        self.assertNoLeak(lambda: p(2, a=5, b=6))
        self.assertNoLeak(lambda: partial(p, 3, c=1))
        self.assertNoLeak(lambda: repr(p))


class CompiledCallTest(unittest.TestCase, LeakCheck):
    def test_call(self):
        rows = [(O.CONST, partial(f, 1, a=1)), (O.CONST, 2), (O.CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((1, 2), {"a": 1}))

    def test_call_with_keywords(self):
        rows = [(O.CONST, partial(f, 1, a=1)), (O.CONST, 2), (O.CONST, 5), (O.CONST, 6),
                (O.CONST, ("a", "b")), (O.CALL_NAMES, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((1, 2), {"a": 5, "b": 6}))
        self.assertNoLeak(lambda: run(rows), repeat=2000)

    def test_expression_runs_in_the_same_evaluation(self):
        inner = expression([(O.CONST, "inner"), (O.RETURN, 1)])
        rows = [(O.CONST, partial(inner)), (O.CALL, 0), (O.RETURN, 1)]
        self.assertEqual(run(rows), "inner")

    def test_tail_call(self):
        rows = [(O.CONST, partial(f, 1)), (O.CONST, 2), (O.TAIL_CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((1, 2), {}))

    def test_language_function(self):
        add = function([(O.FAST, 0), (O.FAST, 1), ADD, (O.RETURN, 1)], ("a", "b"))
        p = partial(add, 1)
        self.assertEqual(run([(O.CONST, p), (O.CONST, 2), (O.CALL, 1), (O.RETURN, 1)]), 3)
        # From the host the call gives what the function's host call gives.
        coro = p(2)
        self.assertIs(type(coro), lib.Coroutine)
        self.assertEqual(drive(coro), 3)

    def test_tail_position_is_kept(self):
        # A loop that calls itself through a partial: in tail position the
        # frames are replaced, otherwise they pile up to the limit.
        def loop(tail):
            return forwarding_loop(partial, lambda op, arg: [*arg, (op, ("fwd", 1))], tail)
        rows = lambda fn: [(O.CONST, fn), (O.CONST, 100000), (O.CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows(loop(True))), "done")
        with self.assertRaises(RecursionError):
            run(rows(loop(False)))

    def test_subclass_is_called_through_the_partial_slots(self):
        class Loud(partial):
            def __call__(self, *args):
                return "loud"
        rows = [(O.CONST, Loud(f, 1)), (O.CONST, 2), (O.CALL, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), ((1, 2), {}))

    def test_calling_itself_ends_in_recursion_error(self):
        p = partial(f)
        p.__setstate__((p, (), None, None))
        with self.assertRaises(RecursionError):
            run([(O.CONST, p), (O.CALL, 0), (O.RETURN, 1)])

    def test_merge_error_raises(self):
        # A keyword name that is not a str is refused when stored keywords
        # are merged with the call's.
        rows = [(O.CONST, partial(f, a=1)), (O.CONST, 1), (O.CONST, (1,)), (O.CALL_NAMES, 0),
                (O.RETURN, 1)]
        with self.assertRaisesRegex(TypeError, "keywords must be strings"):
            run(rows)


class RenderingTest(unittest.TestCase):
    def test_repr(self):
        self.assertEqual(repr(partial(f, 1, a=2)), "partial(%r, 1, a=2)" % (f,))
        self.assertEqual(repr(partial(f)), "partial(%r)" % (f,))
        self.assertEqual(repr(Sub(f, "s")), "Sub(%r, 's')" % (f,))

    def test_recursive_repr(self):
        p = partial(f)
        p.__setstate__((f, (p,), {"me": p}, None))
        self.assertEqual(repr(p), "partial(%r, ..., me=...)" % (f,))
        self.assertEqual(p.__qel_repr__(), "(partial %s ... me: ...)" % lib.qel_repr(f))

    def test_printed_form(self):
        lib.qel_repr_register(type(f), lambda fn: fn.__name__)
        try:
            p = partial(f, 1, "s", a=2)
            self.assertEqual(lib.qel_repr(p), '(partial f 1 "s" a: 2)')
            self.assertEqual(p.__qel_repr__(), '(partial f 1 "s" a: 2)')
        finally:
            lib.qel_repr_unregister(type(f))
        self.assertIn(partial, lib.qel_repr_registry_snapshot())
        self.assertEqual(partial.__qel_repr__.__doc__,
                         "P.__qel_repr__() -> str\nQelvani-style (partial func args... kwd: val "
                         "...) form.")

    def test_failing_repr_passes(self):
        class Bad:
            def __repr__(self):
                raise ZeroDivisionError("repr")
        p = partial(f, Bad())
        with self.assertRaises(ZeroDivisionError):
            repr(p)
        # The guard was left: the next rendering is not taken for a recursion.
        p.__setstate__((f, (1,), None, None))
        self.assertEqual(repr(p), "partial(%r, 1)" % (f,))


class PickleTest(unittest.TestCase):
    def test_reduce(self):
        p = partial(f, 1, a=2)
        self.assertEqual(p.__reduce__(), (partial, (f,), (f, (1,), {"a": 2}, None)))
        p.note = 3
        self.assertEqual(p.__reduce__()[2][3], {"note": 3})

    def test_round_trip(self):
        p = partial(f, 1, [2], a=2)
        p.note = "n"
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(proto=proto):
                q = pickle.loads(pickle.dumps(p, proto))
                self.assertIs(type(q), partial)
                self.assertEqual(state(q), state(p))
                self.assertEqual(q.__dict__, {"note": "n"})
                self.assertEqual(q(3), ((1, [2], 3), {"a": 2}))

    def test_copy(self):
        p = partial(f, 1, a=2)
        p.note = "n"
        for q in (copy.copy(p), copy.deepcopy(p)):
            with self.subTest(q=q):
                self.assertEqual(state(q), state(p))
                self.assertEqual(q.__dict__, {"note": "n"})

    def test_setstate_refusals_leave_the_object(self):
        p = partial(f, 1, a=2)
        p.note = "n"
        for st in [(f, (), {}), (f, (), {}, None, 1), [f, (), {}, None], (5, (), {}, None),
                   (f, [1], {}, None), (f, (), [], None), (f, (), {}, []), None]:
            with self.subTest(state=st), self.assertRaisesRegex(TypeError,
                                                                "^invalid QelPartial state$"):
                p.__setstate__(st)
            self.assertEqual(state(p), (f, (1,), {"a": 2}))
            self.assertEqual(p.__dict__, {"note": "n"})
        with self.assertRaisesRegex(TypeError, "keywords must be strings"):
            p.__setstate__((g, (), {1: 2}, None))
        self.assertEqual(state(p), (f, (1,), {"a": 2}))

    def test_setstate(self):
        p = partial(f, 1)
        p.note = "n"

        class T(tuple):
            pass
        self.assertIsNone(p.__setstate__((g, T((5,)), None, None)))
        self.assertEqual(state(p), (g, (5,), {}))
        self.assertIs(type(p.args), tuple)
        self.assertEqual(p.__dict__, {})
        d = {"x": 1}
        p.__setstate__((g, (), {"k": 1}, d))
        self.assertIs(p.__dict__, d)
        self.assertEqual(p(), ("g", (), {"k": 1}))


class ObjectTest(unittest.TestCase):
    def test_instance_dict_and_weakref(self):
        p = partial(f)
        p.x = 1
        self.assertEqual(p.__dict__, {"x": 1})
        p.__dict__ = {"y": 2}
        self.assertEqual(p.y, 2)
        ref = weakref.ref(p)
        self.assertIs(ref(), p)
        del p
        self.assertIsNone(ref())

    def test_cycles_are_collected(self):
        p = partial(f)
        p.me = p
        p.__setstate__((f, (p,), {"k": p}, {"me": p}))
        ref = weakref.ref(p)
        del p
        gc.collect()
        self.assertIsNone(ref())

    def test_deep_unflattened_chain_is_released(self):
        # A state set afresh is not flattened: each partial calls the next.
        p = f
        for _ in range(300000):
            q = partial(f)
            q.__setstate__((p, (), None, None))
            p = q
        del q
        with self.assertRaises(RecursionError):
            p()
        del p  # released through the trashcan, not recursively


if __name__ == "__main__":
    unittest.main()
