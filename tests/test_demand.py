"""The demand path and its callable types.

`demand_call` and `demand_apply` run a callable to completion without
suspending: compiled callables in a drive whose frames deny suspension (an
await that would wait raises QelvaniSyncViolation there), host callables
directly, an awaitable they return stepped once. `demand`, `Procedure` and
`IterFunction` wrap a callable for that path; compiled code calls them
without leaving its drive.
"""

import asyncio
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, operand, run
from tests.support import LeakCheck, run_python

Violation = lib.QelvaniSyncViolation
SUSPEND_MESSAGE = "async suspension is not allowed in demand_sync"


def returning(value):
    """A compiled callable (an Expression) that returns value."""
    return expression([(O.CONST, value), (O.RETURN, 1)])


def awaiting(value):
    """A compiled callable that awaits value and returns the result."""
    return expression([(O.CONST, value), (O.AWAIT, 1), (O.RETURN, 1)])


def call_rows(callee, *args):
    """Rows that call callee with the constant args and return the result."""
    rows = [(O.CONST, callee)] + [(O.CONST, a) for a in args]
    return rows + [(O.CALL, len(args)), (O.RETURN, 1)]


def calling(callee, *args):
    """A compiled callable that calls callee with the constant args."""
    return expression(call_rows(callee, *args))


def raising(exc):
    return expression([(O.CONST, exc), (O.RAISE, 1)])


class Pending:
    """Owns an event loop and makes futures that never finish."""

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.addCleanup(self.loop.close)

    def pending(self):
        return self.loop.create_future()

    def done(self, value):
        fut = self.loop.create_future()
        fut.set_result(value)
        return fut


class Suspend:
    """An awaitable that hands out one value, then returns `result`. A
    violation thrown in is recorded and re-raised, swallowed (swallow), or
    answered by handing out a second value (again)."""

    def __init__(self, result="done", swallow=False, again=False):
        self.result, self.swallow, self.again = result, swallow, again
        self.thrown = []

    def __await__(self):
        try:
            yield "waiting"
        except Violation as exc:
            self.thrown.append(exc)
            if self.again:
                yield "again"
            if not self.swallow:
                raise
        return self.result


def uninitialised(cls):
    return cls.__new__(cls)


class DemandCallHostTest(Pending, unittest.TestCase):
    def call_compiled(self, d):
        return run(call_rows(d))

    def test_arguments_reach_the_callable(self):
        def f(*args, **kwargs):
            return args, kwargs
        self.assertEqual(lib.demand_call(f), ((), {}))
        self.assertEqual(lib.demand_call(f, 1, 2, k=3), ((1, 2), {"k": 3}))
        self.assertEqual(lib.demand_apply(f, (1,)), ((1,), {}))
        self.assertEqual(lib.demand_apply(f, (1,), None), ((1,), {}))
        self.assertEqual(lib.demand_apply(callable=f, args=(), kwargs={"a": 1}), ((), {"a": 1}))

        class Tuple(tuple):
            pass

        class Dict(dict):
            pass
        kw = Dict(a=1)
        args, got = lib.demand_apply(f, Tuple((1, 2)), kw)
        self.assertEqual((args, got), ((1, 2), {"a": 1}))
        self.assertIs(type(got), dict)
        self.assertEqual(kw, {"a": 1})

    def test_results_that_are_values_or_finish_at_once(self):
        async def finished():
            return "finished"

        class Now:
            def __await__(self):
                return "now"
                yield  # pragma: no cover
        fut = self.pending()
        cases = [
            ("plain value", lambda: 5, 5),
            ("finished coroutine", finished, "finished"),
            ("awaitable finishing at once", Now, "now"),
        ]
        for label, fn, want in cases:
            with self.subTest(label):
                self.assertEqual(lib.demand_call(fn), want)
        with self.subTest("a future is a value, even unfinished"):
            self.assertIs(lib.demand_call(lambda: fut), fut)
        with self.subTest("a defer is a value, and is not opened"):
            d = lib.defer(Suspend)
            self.assertIs(lib.demand_call(lambda: d), d)
            self.assertIs(self.call_compiled(lib.demand(lambda: d)), d)
            self.assertTrue(repr(d).startswith("<qelvani defer delegating"))

    def test_an_awaitable_that_would_wait_gets_a_violation_thrown_in(self):
        fut = self.pending()

        async def waits():
            return await fut
        with self.assertRaises(Violation) as cm:
            lib.demand_call(waits)
        self.assertEqual(str(cm.exception), SUSPEND_MESSAGE)
        self.assertIsInstance(cm.exception, TypeError)

        plain = Suspend()
        with self.assertRaises(Violation):
            lib.demand_call(lambda: plain)
        self.assertEqual(len(plain.thrown), 1)

        swallow = Suspend(result="recovered", swallow=True)
        self.assertEqual(lib.demand_call(lambda: swallow), "recovered")

        again = Suspend(swallow=True, again=True)
        with self.assertRaises(Violation) as cm:
            lib.demand_call(lambda: again)
        # The second violation is a new one, raised to the caller.
        self.assertIsNot(cm.exception, again.thrown[0])

    def test_host_coroutine_catching_the_violation(self):
        fut = self.pending()

        async def handles():
            try:
                await fut
            except Violation:
                return "handled"
        self.assertEqual(lib.demand_call(handles), "handled")

        # A pending future that was awaited once cannot be awaited again.
        other = self.pending()

        async def awaits_again():
            try:
                await self.pending()
            except Violation:
                await other
        with self.assertRaises(Violation):
            lib.demand_call(awaits_again)

    def test_bad_arguments(self):
        cases = [
            (lambda: lib.demand_call(), TypeError,
             "demand_call() requires at least 1 argument (callable)"),
            (lambda: lib.demand_apply(len, [1, 2]), TypeError, "demand_apply: args must be a tuple"),
            (lambda: lib.demand_apply(len, (), [1]), TypeError,
             "demand_apply: kwargs must be a dict or None"),
            (lambda: lib.demand_apply(len), TypeError, None),
            (lambda: lib.demand_apply(returning(1), (), {1: 2}), TypeError, "keywords must be strings"),
        ]
        for fn, exc, message in cases:
            with self.subTest(message=message), self.assertRaises(exc) as cm:
                fn()
            if message:
                self.assertEqual(str(cm.exception), message)

    def test_errors_propagate(self):
        with self.assertRaises(ZeroDivisionError):
            lib.demand_call(lambda: 1 / 0)
        with self.assertRaises(KeyError):
            lib.demand_call(raising(KeyError("k")))


class DemandCallCompiledTest(Pending, unittest.TestCase):
    def test_a_compiled_callable_runs_to_its_value(self):
        self.assertEqual(lib.demand_call(returning(42)), 42)
        self.assertEqual(lib.demand_apply(returning("x"), ()), "x")
        # A demand object runs it through the vector form of the path.
        self.assertEqual(lib.demand(returning(7))(), 7)

    def test_awaits_that_finish_at_once_are_allowed(self):
        async def host():
            return "host"
        self.assertEqual(lib.demand_call(awaiting(host())), "host")
        self.assertEqual(lib.demand_call(awaiting(self.done("fut"))), "fut")
        self.assertEqual(lib.demand_call(awaiting(returning("inner")())), "inner")

    def test_an_await_that_would_wait_raises_a_violation(self):
        for label, awaited in [("future", self.pending()), ("awaitable", Suspend())]:
            with self.subTest(label), self.assertRaises(Violation) as cm:
                lib.demand_call(awaiting(awaited))
            self.assertEqual(str(cm.exception), SUSPEND_MESSAGE)

    def test_the_violation_can_be_caught_in_the_same_code(self):
        rows = [
            (O.PUSH_TRY, "h"),
            (O.CONST, self.pending()), (O.AWAIT, 1), (O.RETURN, 1),
            (O.LABEL, "h"),
            (O.CONST, "caught"),
            (O.POP_TRY, None),
            (O.RETURN, 1),
        ]
        self.assertEqual(lib.demand_call(expression(rows)), "caught")

    def test_a_compiled_callable_returning_a_host_awaitable(self):
        # The awaitable result is settled before the callable's value comes
        # back, inside the frames that deny suspension.
        async def host():
            return "settled"
        coro = host()
        self.assertEqual(lib.demand_call(returning(coro)), "settled")
        self.assertIs(lib.demand_call(returning(fut := self.pending())), fut)
        with self.assertRaises(Violation):
            lib.demand_call(returning(Suspend()))


class CompiledFunctionTest(Pending, unittest.TestCase):
    def adder(self):
        return function([(O.FAST, 0), (O.FAST, 1), operand("ADD"), (O.RETURN, 1)], ("a", "b"), "add")

    def test_arguments_and_result(self):
        add = self.adder()
        self.assertEqual(lib.demand_call(add, 1, 2), 3)
        self.assertEqual(lib.demand_call(add, 1, b=5), 6)
        self.assertEqual(lib.demand_apply(add, ("a",), {"b": "b"}), "ab")
        self.assertEqual(lib.demand(add)(2, 3), 5)
        self.assertEqual(repr(lib.demand(add)), "<qelvani demand 'add'>")
        with self.assertRaises(TypeError):
            lib.demand_call(add, 1)

    def test_an_await_inside_raises_a_violation(self):
        waits = function([(O.FAST, 0), (O.AWAIT, 1), (O.RETURN, 1)], ("x",), "waits")
        self.assertEqual(lib.demand_call(waits, self.done("ready")), "ready")
        with self.assertRaises(Violation):
            lib.demand_call(waits, self.pending())
        with self.assertRaises(Violation):
            lib.demand(waits)(self.pending())
        # The function itself still suspends when driven as a coroutine.
        fut = self.pending()
        self.assertIs(waits(fut).send(None), fut)

    def test_a_bound_demand_passes_the_instance_first(self):
        pair = function([(O.FAST, 0), (O.FAST, 1), (O.BUILD_LIST, 2), (O.RETURN, 1)], ("s", "x"), "m")
        C = type("C", (), {"m": lib.demand(pair)})
        inst = C()
        self.assertEqual(inst.m(1), [inst, 1])
        bound = inst.m
        self.assertIs(type(bound), lib.BoundMethod)
        self.assertEqual(bound(2), [inst, 2])
        self.assertEqual(run(call_rows(bound, 3)), [inst, 3])


class DemandTypesTest(unittest.TestCase):
    def test_construction_is_idempotent(self):
        def f():
            return 1
        d = lib.demand(f)
        p = procedure_type()
        proc = p(f)
        for label, make, want in [
            ("demand of demand", lambda: lib.demand(d), d),
            ("keyword", lambda: lib.demand(wrapped=d), d),
            ("demand of Procedure", lambda: lib.demand(proc), proc),
            ("Procedure of Procedure", lambda: p(proc), proc),
        ]:
            with self.subTest(label):
                self.assertIs(make(), want)
        over = p(d)
        self.assertIs(type(over), p)
        self.assertIs(over.__wrapped__, d)
        for args, kwargs in (((), {}), ((1, 2), {}), ((), {"other": 1}), ((1,), {"wrapped": 2})):
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                lib.demand(*args, **kwargs)

    def test_reinitialising_replaces_the_wrapped_callable(self):
        d = lib.demand(len)
        d.__init__(sorted)
        self.assertIs(d.__wrapped__, sorted)
        d.__init__(d)
        self.assertIs(d.__wrapped__, sorted)

    def test_forwarded_attributes(self):
        def f(a: int) -> str:
            """doc of f"""

        f.__isabstractmethod__ = True
        for cls in demand_types():
            d = cls(f)
            with self.subTest(cls=cls.__name__):
                self.assertEqual(d.__name__, "f")
                self.assertEqual(d.__qualname__, f.__qualname__)
                self.assertEqual(d.__module__, __name__)
                self.assertEqual(d.__doc__, "doc of f")
                self.assertEqual(d.__annotations__, f.__annotations__)
                self.assertIs(d.__isabstractmethod__, True)
                self.assertIs(d.__wrapped__, f)
        bare = uninitialised(lib.demand)
        self.assertIsNone(bare.__wrapped__)
        for name in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
                     "__isabstractmethod__"):
            with self.subTest(name=name), self.assertRaises(AttributeError) as cm:
                getattr(bare, name)
            self.assertEqual(str(cm.exception), "'Demand' object has no attribute '%s'" % name)
        # A missing attribute of the wrapped callable is its own error.
        with self.assertRaises(AttributeError):
            lib.demand(5).__name__
        with self.assertRaises(AttributeError):
            lib.demand(len).__wrapped__ = sorted

    def test_reprs(self):
        def f():
            pass
        prefixes = {"demand": "qelvani demand", "Procedure": "Procedure",
                    "IterFunction": "IterFunction"}
        for cls in demand_types():
            prefix = prefixes[cls.__name__]
            with self.subTest(cls=cls.__name__):
                self.assertEqual(repr(cls(f)), "<%s 'f'>" % prefix)
                self.assertEqual(repr(cls(returning(1))), "<%s <lambda>>" % prefix)
                self.assertEqual(repr(uninitialised(cls)), "<%s ?>" % prefix)

    def test_docs_and_names(self):
        self.assertEqual(lib.demand.__doc__,
                         "Callable adapter that runs its wrapped callable on the demand path")
        self.assertEqual(
            procedure_type().__doc__,
            "A Demand with no result: runs its wrapped callable on the demand path and returns None")
        self.assertEqual(
            iterfunction_type().__doc__,
            "A generator function bound as __iter__: called from Python, presents its generator "
            "as an iterator")
        self.assertFalse(hasattr(lib, "Procedure"))
        self.assertFalse(hasattr(lib, "IterFunction"))
        self.assertEqual(procedure_type().__mro__[1], lib.demand)
        self.assertEqual(iterfunction_type().__mro__[1], lib.demand)

    def test_uninitialised_calls(self):
        cases = [
            (lib.demand, "qelvani.lib.demand object is not initialized"),
            (procedure_type(), "qelvani.lib.Procedure object is not initialized"),
            (iterfunction_type(), "IterFunction object is not initialized"),
        ]
        for cls, message in cases:
            bare = uninitialised(cls)
            with self.subTest(cls=cls.__name__, path="host"):
                with self.assertRaises(TypeError) as cm:
                    bare()
                self.assertEqual(str(cm.exception), message)
        compiled = [
            (lib.demand, "Demand object is not initialized"),
            (procedure_type(), "Procedure object is not initialized"),
            (iterfunction_type(), "IterFunction object is not initialized"),
        ]
        for cls, message in compiled:
            with self.subTest(cls=cls.__name__, path="compiled"):
                with self.assertRaises(TypeError) as cm:
                    run(call_rows(uninitialised(cls)))
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError) as cm:
            lib.demand.__get__(uninitialised(lib.demand), object())
        self.assertEqual(str(cm.exception), "Demand object is not initialized")

    def test_binding(self):
        d = lib.demand(lambda self, x: (self, x))
        C = type("C", (), {"m": d})
        self.assertIs(C.m, d)
        self.assertIs(C.__dict__["m"].__get__(None, C), d)
        inst = C()
        # A method call from the host passes the instance first.
        self.assertEqual(inst.m(1), (inst, 1))
        bound = inst.m
        self.assertIs(type(bound), lib.BoundMethod)
        self.assertEqual(bound(2), (inst, 2))


def procedure(fn):
    """A Procedure around fn, made the way class building makes it."""
    return procedure_type()(fn)


def procedure_type():
    """The Procedure type, reached through a built class's __init__."""
    return type(build_class({"__init__": lib.demand(lambda self: None)}).__dict__["__init__"])


def iterfunction_type():
    """The IterFunction type (not published): the type of no value reachable
    from the module other than through class building, so taken from the
    Procedure type's sibling."""
    for sub in lib.demand.__subclasses__():
        if sub.__name__ == "IterFunction":
            return sub
    raise AssertionError("IterFunction is not a subclass of demand")


def demand_types():
    return (lib.demand, procedure_type(), iterfunction_type())


def build_class(body, name="C", bases=()):
    return run([(O.CONST2, ((name, bases), body)), (O.BUILD_CLASS, None), (O.RETURN, 1)])


class ProcedureTest(unittest.TestCase):
    def test_returns_none_whatever_the_callable_returns(self):
        seen = []

        def f(*args):
            seen.append(args)
            return "dropped"
        for label, p in [("host", procedure(f)), ("compiled", procedure(returning("dropped")))]:
            with self.subTest(label, path="host"):
                self.assertIsNone(p() if label == "compiled" else p(1))
            with self.subTest(label, path="compiled"):
                args = () if label == "compiled" else (2,)
                self.assertIsNone(run(call_rows(p, *args)))
        self.assertEqual(seen, [(1,), (2,)])

    def test_errors_pass_through(self):
        for p in (procedure(lambda: 1 / 0), procedure(raising(ZeroDivisionError()))):
            with self.subTest(p=p):
                with self.assertRaises(ZeroDivisionError):
                    p()
                with self.assertRaises(ZeroDivisionError):
                    run(call_rows(p))

    def test_compiled_frames_below_a_procedure_deny_suspension(self):
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        p = procedure(awaiting(loop.create_future()))
        with self.assertRaises(Violation):
            run(call_rows(p))


class IterFunctionTest(unittest.TestCase):
    def test_calls_the_wrapped_callable_as_it_is(self):
        it = iterfunction_type()(lambda *a: iter(a))
        self.assertEqual(list(it(1, 2)), [1, 2])
        gen = iterfunction_type()(returning("value"))
        # Called from the host, the wrapped callable's own host call runs:
        # an Expression gives its coroutine.
        self.assertEqual(drive(gen()), "value")
        # Called from compiled code, its evaluator call runs.
        self.assertEqual(run(call_rows(gen)), "value")


class IterFunctionGeneratorTest(Pending, unittest.TestCase):
    """An IterFunction over a generator function: the host gets an Iterator
    running the body synchronously, compiled code the AsyncGenerator."""

    def generator(self, awaited=None):
        # (defun g (self) (yield 1) [(await awaited)] (yield self))
        rows = [(O.YIELD_CONST, 1), (O.POP, 1)]
        if awaited is not None:
            rows += [(O.CONST, awaited), (O.AWAIT, 1), (O.POP, 1)]
        rows += [(O.FAST, 0), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)]
        return function(rows, ("self",), "g")

    def test_host_and_compiled_calls(self):
        it = iterfunction_type()(self.generator())
        host = it("x")
        self.assertEqual(type(host).__name__, "Iterator")
        self.assertEqual(list(host), [1, "x"])
        compiled = run(call_rows(it, "y"))
        self.assertIs(type(compiled), lib.AsyncGenerator)
        self.assertEqual(list(compiled), [1, "y"])

    def test_a_built_class_iterates_through_its_generator(self):
        C = build_class({"__iter__": self.generator(self.done("ready"))})
        self.assertIs(type(C.__dict__["__iter__"]), iterfunction_type())
        inst = C()
        self.assertEqual(list(inst), [1, inst])
        self.assertEqual([v for v in inst], [1, inst])

    def test_an_await_that_would_wait_is_a_sync_violation(self):
        C = build_class({"__iter__": self.generator(self.pending())})
        it = iter(C())
        self.assertEqual(next(it), 1)
        with self.assertRaises(Violation):
            next(it)

    def test_no_leaks(self):
        C = build_class({"__iter__": self.generator(self.done("ready"))})
        inst = C()
        LeakCheck.assertNoLeak(self, lambda: list(inst), repeat=3000)


class DemandFromCompiledCodeTest(Pending, unittest.TestCase):
    def call(self, d):
        return run(call_rows(d))

    def test_host_results_are_settled(self):
        async def host():
            return "host"
        cases = [
            ("plain", lambda: 5, 5),
            ("finished coroutine", host, "host"),
        ]
        for label, fn, want in cases:
            with self.subTest(label):
                self.assertEqual(self.call(lib.demand(fn)), want)
        fut = self.pending()
        self.assertIs(self.call(lib.demand(lambda: fut)), fut)

    def test_suspension_is_denied_inside_the_demand_only(self):
        # The same await suspends the drive when called directly, and raises
        # through a demand, even though the calling drive could suspend.
        fut = self.pending()
        coro = expression(call_rows(awaiting(fut)))()
        self.assertIs(coro.send(None), fut)
        coro.close()
        for label, d in [("compiled", lib.demand(awaiting(self.pending()))),
                         ("host awaitable", lib.demand(Suspend))]:
            with self.subTest(label), self.assertRaises(Violation):
                self.call(d)

    def test_tail_calls(self):
        # A function that tail-calls a wrapper returns the wrapper's value to
        # its caller; suspension stays denied in the tail-called frames.
        async def host():
            return "settled"
        caller_rows = lambda fn: [(O.CONST, fn), (O.CALL, 0), (O.CONST, "after"), (O.BUILD_LIST, 2),
                                  (O.RETURN, 1)]
        cases = [
            ("demand of a coroutine function", lib.demand(host), "settled"),
            ("demand of compiled code", lib.demand(returning("inner")), "inner"),
            ("Procedure", procedure(returning("inner")), None),
        ]
        for label, wrapper, want in cases:
            with self.subTest(label):
                tail = function([(O.CONST, wrapper), (O.TAIL_CALL, 0), (O.RETURN, 1)], (), "tail")
                self.assertEqual(run(caller_rows(tail)), [want, "after"])
        tail = function([(O.CONST, lib.demand(awaiting(self.pending()))), (O.TAIL_CALL, 0),
                         (O.RETURN, 1)], (), "tail")
        with self.assertRaises(Violation):
            run(caller_rows(tail))

    def test_values_pass_through_nested_demands(self):
        inner = lib.demand(returning("deep"))
        outer = lib.demand(calling(inner))
        self.assertEqual(self.call(outer), "deep")
        self.assertEqual(outer(), "deep")
        self.assertEqual(lib.demand(lib.demand(returning(3)))(), 3)


class ContextReuseTest(unittest.TestCase):
    @staticmethod
    def probe():
        """The context the probe runs in and the domain it sees."""
        domain = lib.Domain.current_domain()
        return domain.get_contexts()[0], domain

    def test_a_demand_object_reuses_its_context(self):
        d = lib.demand(calling(self.probe))
        ctx1, dom1 = d()
        ctx2, dom2 = d()
        self.assertIs(ctx1, ctx2)
        self.assertIs(type(ctx1), lib.Context)
        # Parked between calls without domain or parameter cells.
        self.assertIsNone(ctx1.domain)
        self.assertFalse(ctx1.running)
        with lib.Domain() as dom:
            ctx3, dom3 = d()
        self.assertIs(ctx3, ctx1)
        self.assertIs(dom3, dom)
        # demand_call makes a new context each time.
        fn = calling(self.probe)
        self.assertIsNot(lib.demand_call(fn)[0], lib.demand_call(fn)[0])

    def test_a_nested_call_through_the_same_object_gets_its_own_context(self):
        contexts = []

        def probe():
            contexts.append(self.probe()[0])
            if len(contexts) == 1:
                d()
        d = lib.demand(calling(probe))
        d()
        outer, inner = contexts
        self.assertIsNot(outer, inner)
        # The inner call finished first and parked its context; the outer
        # one found the slot full and was dropped.
        d()
        self.assertIs(contexts[2], inner)


class RecursionTest(unittest.TestCase):
    def test_rings_of_wrappers_raise_recursion_error(self):
        # Each wrapper re-initialised to wrap the other: a call goes round the
        # ring until the recursion limit, in a child so a crash shows as one.
        proc = run_python("""
            import sys
            import qelvani.lib as lib
            from tests.qelasm import O, run
            sys.setrecursionlimit(100000)
            for sub in lib.demand.__subclasses__():
                globals()[sub.__name__] = sub
            for cls in (lib.demand, Procedure, IterFunction):
                a, b = cls(len), cls(len)
                cls.__init__(a, b)
                cls.__init__(b, a)
                for call in (a, lambda: run([(O.CONST, a), (O.CALL, 0), (O.RETURN, 1)])):
                    try:
                        call()
                    except RecursionError:
                        print("raised")
            # Drives nested through host frames: a compiled method whose host
            # protocol call re-enters it.
            from tests.qelasm import function
            rep = function([(O.CONST, repr), (O.FAST, 0), (O.CALL, 1), (O.RETURN, 1)], ("self",),
                           "__repr__")
            C = run([(O.CONST2, (("C", ()), {"__repr__": rep}, 0, 0)), (O.BUILD_CLASS, None),
                     (O.RETURN, 1)])
            try:
                repr(C())
            except RecursionError:
                print("raised")
            """, check=False)
        self.assertEqual((proc.returncode, proc.stdout), (0, "raised\n" * 7), proc.stderr)


class LeakTest(LeakCheck, Pending, unittest.TestCase):
    def test_no_leaks(self):
        d = lib.demand(returning(1))
        p = procedure(returning(1))

        def violation(fn):
            def run_it():
                try:
                    fn()
                except Violation:
                    pass
            return run_it

        class YieldOnce:
            def __await__(self):
                yield 1
        ops = {
            "demand_call compiled": lambda: lib.demand_call(returning(1)),
            "demand_apply host": lambda: lib.demand_apply(len, ((1, 2),), {}),
            "demand object": d,
            "procedure": p,
            "from compiled code": lambda: run(call_rows(d)),
            "compiled violation": violation(lambda: lib.demand_call(awaiting(self.pending()))),
            "host violation": violation(lambda: lib.demand_call(YieldOnce)),
        }
        for name, fn in ops.items():
            with self.subTest(op=name):
                for _ in range(2000):
                    fn()
                self.assertNoLeak(fn, repeat=3000)


if __name__ == "__main__":
    unittest.main()
