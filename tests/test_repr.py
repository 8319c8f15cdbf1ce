"""The printed form: qel_repr, its registry and built-in handlers, and the
synchronous demand path that runs registered handlers."""

import abc
import enum
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, run_python

qel_repr = lib.qel_repr


class RegistryRestore:
    """Mixin: every test leaves the registry as it found it."""

    def setUp(self):
        self._saved = lib.qel_repr_registry_snapshot()

    def tearDown(self):
        lib.qel_repr_registry_clear()
        for t, h in self._saved.items():
            lib.qel_repr_register(t, h)


class Suspend:
    """An awaitable that suspends once, then returns `result`; records what
    was thrown into it."""

    def __init__(self, result="done", swallow=False, again=False):
        self.result, self.swallow, self.again = result, swallow, again
        self.thrown = []

    def __await__(self):
        try:
            yield "waiting"
        except lib.QelvaniSyncViolation as exc:
            self.thrown.append(exc)
            if self.again:
                yield "again"
            if not self.swallow:
                raise
        return self.result


class BuiltinFormsTest(unittest.TestCase):
    def test_table(self):
        keyword_like = type("K", (), {"__qel_repr__": lambda self: "k"})()
        cases = [
            ("plain", '"plain"'),
            ('say "hi"', '"say \\"hi\\""'),
            ("back\\slash", '"back\\slash"'),
            ("new\nline\té", '"new\nline\té"'),
            ("", '""'),
            (5, "5"),
            (2.5, "2.5"),
            (None, "None"),
            ([1, 2], "#[1 2]"),
            ([], "#[]"),
            ((), "#()"),
            ({}, "#{}"),
            (((1, 2),), "#(#(1 2))"),
            ({keyword_like: []}, "#{k: #[]}"),
            ({1: "a", "b": (2,)}, '#{1: "a" "b": #(2)}'),
            ([["x"], ("y",)], '#[#["x"] #("y")]'),
            (..., "..."),
            (int, "<class 'int'>"),
            (lib.cons(1, "a", lib.nil), '(1 "a")'),
            ([lib.cons(1, lib.nil), lib.nil], "#[(1) ()]"),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(qel_repr(value), expected)

    def test_atoms(self):
        k = lib.keyword("k")
        self.assertEqual(qel_repr(lib.symbol("s")), "s")
        self.assertEqual(qel_repr(k), "k:")
        # A keyword key prints as its language text before the separator.
        self.assertEqual(qel_repr({k: []}), "#{k:: #[]}")

    def test_str_subclass_is_not_quoted(self):
        class S(str):
            pass
        self.assertEqual(qel_repr(S("a")), "'a'")

    def test_subclass_containers(self):
        class L(list):
            pass

        class D(dict):
            pass
        self.assertEqual(qel_repr(L([1])), "#[1]")
        self.assertEqual(qel_repr(D(a=1)), '#{"a": 1}')

    def test_recursive_containers(self):
        a = [1]
        a.append(a)
        self.assertEqual(qel_repr(a), "#[1 #[...]]")
        d = {}
        d["self"] = d
        self.assertEqual(qel_repr(d), '#{"self": #{...}}')
        t = ([],)
        t[0].append(t)
        self.assertEqual(qel_repr(t), "#(#[#(...)])")
        self.assertEqual(qel_repr(a), "#[1 #[...]]")

    def test_classes_with_a_metaclass(self):
        class A(abc.ABC):
            pass

        class Color(enum.Enum):
            RED = 1
        self.assertEqual(qel_repr(A), repr(A))
        self.assertEqual(qel_repr(Color), repr(Color))

    def test_element_failure_fails_the_container(self):
        class Bad:
            def __qel_repr__(self):
                raise ValueError("bad element")
        for value in ([Bad()], (1, Bad()), {1: Bad()}, {Bad(): 1}):
            with self.subTest(value=type(value).__name__):
                with self.assertRaisesRegex(ValueError, "bad element"):
                    qel_repr(value)
        # The recursion guard was left: the list prints normally afterwards.
        x = [1]
        self.assertEqual(qel_repr(x), "#[1]")

    def test_list_changed_while_printed(self):
        items = [0, 1, 2, 3]

        class Shrink:
            def __qel_repr__(self):
                del items[1:]
                return "s"
        items[0] = Shrink()
        self.assertEqual(qel_repr(items), "#[s]")

    def test_deep_nesting_raises_instead_of_crashing(self):
        out = run_python("""
            import qelvani.lib as lib
            for make in (lambda x: [x], lambda x: (x,), lambda x: {1: x}):
                v = None
                for _ in range(200_000):
                    v = make(v)
                try:
                    lib.qel_repr(v)
                except RecursionError:
                    print("recursion")
        """)
        self.assertEqual(out.stdout.split(), ["recursion"] * 3)


class QelReprMethodTest(unittest.TestCase):
    def test_method_results(self):
        class Good:
            def __qel_repr__(self):
                return "good"

        class NotStr:
            def __qel_repr__(self):
                return 5

        class StrSub:
            def __qel_repr__(self):
                return type("T", (str,), {})("x")

        class Raises:
            def __qel_repr__(self):
                raise KeyError("inner")

        class BadAttr:
            @property
            def __qel_repr__(self):
                raise ZeroDivisionError("lookup")

        class NoMethod:
            def __repr__(self):
                return "host repr"
        self.assertEqual(qel_repr(Good()), "good")
        self.assertEqual(qel_repr(NoMethod()), "host repr")
        for value, exc, message in [(NotStr(), TypeError, "__qel_repr__ must return str"),
                                    (StrSub(), TypeError, "__qel_repr__ must return str"),
                                    (Raises(), KeyError, "inner"),
                                    (BadAttr(), ZeroDivisionError, "lookup")]:
            with self.subTest(cls=type(value).__name__), self.assertRaisesRegex(exc, message):
                qel_repr(value)

    def test_async_method_is_settled(self):
        class AsyncRepr:
            async def __qel_repr__(self):
                return "from coroutine"
        self.assertEqual(qel_repr(AsyncRepr()), "from coroutine")


class RegistryTest(RegistryRestore, unittest.TestCase):
    def test_builtin_registrations(self):
        snap = lib.qel_repr_registry_snapshot()
        for t in (list, tuple, dict, type, type(...), lib.pair, lib.bracket_pair, type(lib.nil),
                  type(lib.bracket_nil)):
            with self.subTest(type=t.__name__):
                self.assertIn(t, snap)
        self.assertEqual(snap[list].__name__, "list_qel_repr")
        self.assertIsNot(lib.qel_repr_registry_snapshot(), snap)
        snap.clear()
        self.assertIn(list, lib.qel_repr_registry_snapshot())

    def test_base_handler_serves_subclasses_until_unregistered(self):
        class Base:
            def __repr__(self):
                return "host"

        class Child(Base):
            def __qel_repr__(self):
                return "own"

        class Grandchild(Child):
            pass
        self.assertIsNone(lib.qel_repr_register(Base, lambda o: "handler:" + type(o).__name__))
        self.assertEqual(qel_repr(Base()), "handler:Base")
        self.assertEqual(qel_repr(Grandchild()), "handler:Grandchild")
        lib.qel_repr_register(Child, lambda o: "child handler")
        self.assertEqual(qel_repr(Grandchild()), "child handler")
        self.assertIsNone(lib.qel_repr_unregister(Child))
        self.assertIsNone(lib.qel_repr_unregister(Child))
        lib.qel_repr_unregister(Base)
        self.assertEqual(qel_repr(Base()), "host")
        self.assertEqual(qel_repr(Grandchild()), "own")

    def test_lookup_follows_tp_base_not_the_mro(self):
        class Left:
            pass

        class Right:
            pass

        class Both(Left, Right):
            pass
        lib.qel_repr_register(Right, lambda o: "right")
        self.assertNotEqual(qel_repr(Both()), "right")
        lib.qel_repr_register(Left, lambda o: "left")
        self.assertEqual(qel_repr(Both()), "left")

    def test_registration_replaces(self):
        class C:
            pass
        lib.qel_repr_register(C, lambda o: "one")
        lib.qel_repr_register(C, lambda o: "two")
        self.assertEqual(qel_repr(C()), "two")

    def test_handler_results_and_errors(self):
        class C:
            pass

        def boom(o):
            raise LookupError("handler failed")
        lib.qel_repr_register(C, boom)
        with self.assertRaisesRegex(LookupError, "handler failed"):
            qel_repr(C())
        # A registered handler's result is passed on as it comes.
        lib.qel_repr_register(C, lambda o: 42)
        self.assertEqual(qel_repr(C()), 42)
        # ...but a container that includes it cannot join a non-str.
        with self.assertRaises(TypeError):
            qel_repr([C()])

    def test_registration_errors(self):
        errors = [
            (lambda: lib.qel_repr_register(5, str),
             "qel_repr_register: first argument must be a type"),
            (lambda: lib.qel_repr_register(int, 5),
             "qel_repr_register: second argument must be a callable"),
            (lambda: lib.qel_repr_unregister("int"),
             "qel_repr_unregister: argument must be a type"),
        ]
        for fn, message in errors:
            with self.subTest(message=message), self.assertRaises(TypeError) as cm:
                fn()
            self.assertEqual(str(cm.exception), message)
        for fn, args in ((lib.qel_repr_register, (int,)), (lib.qel_repr_unregister, ()),
                         (lib.qel_repr, ()), (lib.qel_repr_registry_clear, (1,))):
            with self.subTest(fn=fn.__name__), self.assertRaises(TypeError):
                fn(*args)

    def test_clear_forgets_every_registration(self):
        lib.qel_repr_registry_clear()
        self.assertEqual(lib.qel_repr_registry_snapshot(), {})
        self.assertEqual(qel_repr([1, 2]), "[1, 2]")
        # Pairs still print through their own method.
        self.assertEqual(qel_repr(lib.cons([1], lib.nil)), "([1])")

    def test_builtin_handlers_check_their_argument(self):
        snap = lib.qel_repr_registry_snapshot()
        for t, expected in ((list, "list"), (tuple, "tuple"), (dict, "dict"), (type, "type"),
                            (type(...), "ellipsis")):
            handler = snap[t]
            name = handler.__name__
            with self.subTest(handler=name):
                with self.assertRaises(TypeError) as cm:
                    handler()
                self.assertEqual(str(cm.exception), "%s takes a %s, not nothing" % (name, expected))
                with self.assertRaises(TypeError):
                    handler(1)

        class Wrong:
            pass
        lib.qel_repr_register(Wrong, snap[list])
        with self.assertRaises(TypeError) as cm:
            qel_repr(Wrong())
        self.assertEqual(str(cm.exception), "list_qel_repr takes a list, not Wrong")


class DemandPathTest(RegistryRestore, LeakCheck, unittest.TestCase):
    def test_sync_violation_class(self):
        cls = lib.QelvaniSyncViolation
        self.assertEqual(cls.__module__ + "." + cls.__name__, "qelvani.lib.QelvaniSyncViolation")
        self.assertEqual(cls.__bases__, (TypeError,))

    def test_async_handlers(self):
        class C:
            pass

        async def finished(o):
            return "finished"
        lib.qel_repr_register(C, finished)
        self.assertEqual(qel_repr(C()), "finished")

        suspend = Suspend()
        lib.qel_repr_register(C, lambda o: suspend)
        with self.assertRaises(lib.QelvaniSyncViolation) as cm:
            qel_repr(C())
        self.assertEqual(str(cm.exception), "async suspension is not allowed in demand_sync")
        self.assertEqual(len(suspend.thrown), 1)

        swallow = Suspend(result="recovered", swallow=True)
        lib.qel_repr_register(C, lambda o: swallow)
        self.assertEqual(qel_repr(C()), "recovered")

        again = Suspend(swallow=True, again=True)
        lib.qel_repr_register(C, lambda o: again)
        with self.assertRaises(lib.QelvaniSyncViolation) as cm:
            qel_repr(C())
        self.assertIsNot(cm.exception, again.thrown[0])

    def test_awaited_coroutine_is_refused(self):
        class C:
            pass

        async def inner():
            await Suspend()

        async def outer(coro):
            await coro
        coro = inner()
        driver = outer(coro)
        driver.send(None)
        lib.qel_repr_register(C, lambda o: coro)
        with self.assertRaisesRegex(RuntimeError, "coroutine is being awaited already"):
            qel_repr(C())
        driver.close()

    def test_future_is_a_plain_value(self):
        import asyncio
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            d = lib.demand(lambda: fut)
            self.assertIs(d(), fut)
        finally:
            loop.close()

    def test_demand_object(self):
        def add(a, b=0):
            return a + b
        d = lib.demand(add)
        self.assertEqual(d(1, b=2), 3)
        self.assertEqual(d(1), 1)
        self.assertIs(lib.demand(d), d)
        self.assertIs(lib.demand(wrapped=d), d)
        self.assertIs(d.__wrapped__, add)
        self.assertEqual(repr(d), "<qelvani demand 'add'>")
        self.assertEqual(repr(lib.demand(5)), "<qelvani demand <lambda>>")
        self.assertEqual(lib.demand(wrapped=len)([1]), 1)
        uninit = lib.demand.__new__(lib.demand)
        self.assertEqual(repr(uninit), "<qelvani demand ?>")
        self.assertIsNone(uninit.__wrapped__)
        with self.assertRaisesRegex(TypeError, "^qelvani.lib.demand object is not initialized$"):
            uninit()
        uninit.__init__(len)
        self.assertEqual(uninit("ab"), 2)
        with self.assertRaises(AttributeError):
            d.__wrapped__ = len
        for args, kwargs in (((), {}), ((1, 2), {}), ((), {"other": 1})):
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                lib.demand(*args, **kwargs)

    def test_demand_calls(self):
        async def coro(x):
            return x * 2
        self.assertEqual(lib.demand(coro)(21), 42)
        with self.assertRaises(lib.QelvaniSyncViolation):
            lib.demand(lambda: Suspend())()
        with self.assertRaises(TypeError):
            lib.demand(5)()

    def test_demands_wrapping_each_other_raise_recursion_error(self):
        # Each demand re-initialised to wrap the other: a call goes round the
        # ring until the recursion limit, in a child so a crash shows as one.
        proc = run_python("""
            import qelvani.lib as lib
            d1, d2 = lib.demand(len), lib.demand(len)
            lib.demand.__init__(d1, d2)
            lib.demand.__init__(d2, d1)
            for d in (d1, d2):
                try:
                    d(1)
                except RecursionError:
                    print("raised")
            """, check=False)
        self.assertEqual((proc.returncode, proc.stdout), (0, "raised\nraised\n"), proc.stderr)

    def test_no_leaks(self):
        class C:
            pass

        async def finished(o):
            return "x"
        lib.qel_repr_register(C, finished)

        class YieldOnce:
            # Keeps nothing of what is thrown in, so no cycle outlives a run.
            def __await__(self):
                yield 1

        def violation():
            try:
                lib.demand(YieldOnce)()
            except lib.QelvaniSyncViolation:
                pass
        ops = {
            "async handler": lambda: qel_repr(C()),
            "containers": lambda: qel_repr([1, (2,), {3: "4"}]),
            "demand": lambda: lib.demand(len)([1, 2]),
            "violation": violation,
        }
        for name, fn in ops.items():
            with self.subTest(op=name):
                # Exception paths fill interpreter caches over the first few
                # thousand runs; warm them before counting.
                for _ in range(3000):
                    fn()
                self.assertNoLeak(fn)


if __name__ == "__main__":
    unittest.main()
