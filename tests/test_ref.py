"""Reference cells: the eight kinds, the generic protocol seen from Python, deref."""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, run_python

KINDS = ["Ref", "AttributeRef", "ItemRef", "DynamicRef", "ConstantRef", "MemoizedRef",
         "WeakRef", "ParamRef"]


class Box:
    """A small object with attributes and weak-reference support."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def make_each_kind(name="n"):
    """One instance of every kind, each holding a value where it can."""
    return {
        "Ref": lib.Ref(name, 1),
        "AttributeRef": lib.AttributeRef(name, Box(a=1), "a"),
        "ItemRef": lib.ItemRef(name, {"k": 1}, "k"),
        "DynamicRef": lib.DynamicRef(name, lambda: 1),
        "ConstantRef": lib.ConstantRef(name, 1),
        "MemoizedRef": lib.MemoizedRef(name, lambda: 1),
        "WeakRef": lib.WeakRef(name, Box()),
        "ParamRef": lib.ParamRef(name, 1),
    }


class TypesTest(unittest.TestCase):
    def test_types_names_and_hierarchy(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                t = getattr(lib, kind)
                self.assertEqual(t.__module__ + "." + t.__name__, "qelvani.lib." + kind)
                self.assertTrue(issubclass(t, lib.Ref))

    def test_only_ref_subclassable(self):
        class Sub(lib.Ref):
            pass
        self.assertTrue(issubclass(Sub, lib.Ref))
        for kind in KINDS[1:]:
            with self.subTest(kind=kind), self.assertRaises(TypeError):
                type("Sub", (getattr(lib, kind),), {})

    def test_default_names(self):
        cases = [
            (lambda: lib.Ref(), "<Ref>"),
            (lambda: lib.Ref(None, 1), "<Ref>"),
            (lambda: lib.AttributeRef(None, Box(), "a"), "<AttributeRef>"),
            (lambda: lib.ItemRef(None, {}, "k"), "<ItemRef>"),
            (lambda: lib.DynamicRef(None, None), "<DynamicRef>"),
            (lambda: lib.ConstantRef(None, 1), "<ConstantRef>"),
            (lambda: lib.MemoizedRef(None, lambda: 1), "<MemoizedRef>"),
            (lambda: lib.WeakRef(), "<WeakRef>"),
        ]
        for make, name in cases:
            with self.subTest(name=name):
                self.assertEqual(make().name, name)

    def test_name_arguments(self):
        class S(str):
            pass
        sym = lib.symbol("sym")
        gs = lib.gensym(sym, marks=(26,))
        for given, expected in [("x", "x"), (S("sub"), "sub"), (sym, "sym"), (gs, "sym#1a"),
                                ("\u03bb\U0001f600", "\u03bb\U0001f600")]:
            for kind, r in make_each_kind(given).items():
                with self.subTest(kind=kind, given=given):
                    self.assertEqual(r.name, expected)

    def test_bad_name_types(self):
        makers = {
            "Ref": lambda n: lib.Ref(n),
            "AttributeRef": lambda n: lib.AttributeRef(n, Box(), "a"),
            "ItemRef": lambda n: lib.ItemRef(n, {}, "k"),
            "DynamicRef": lambda n: lib.DynamicRef(n, None),
            "ConstantRef": lambda n: lib.ConstantRef(n, 1),
            "MemoizedRef": lambda n: lib.MemoizedRef(n, lambda: 1),
            "WeakRef": lambda n: lib.WeakRef(n),
            "ParamRef": lambda n: lib.ParamRef(n),
        }
        for kind, make in makers.items():
            for bad, tp_name in [(1, "int"), (b"x", "bytes"),
                                 (lib.keyword("k"), "qelvani.lib.keyword")]:
                with self.subTest(kind=kind, bad=bad):
                    with self.assertRaises(TypeError) as cm:
                        make(bad)
                    self.assertEqual(str(cm.exception),
                                     "expected str or symbol, not '%s'" % tp_name)

    def test_no_named_arguments(self):
        cases = {
            "Ref": lambda: lib.Ref("a", value=1),
            "AttributeRef": lambda: lib.AttributeRef("a", Box(), attr="a"),
            "ItemRef": lambda: lib.ItemRef("a", {}, key="k"),
            "DynamicRef": lambda: lib.DynamicRef("a", None, store=None),
            "ConstantRef": lambda: lib.ConstantRef("a", value=1),
            "MemoizedRef": lambda: lib.MemoizedRef("a", getter=None),
            "WeakRef": lambda: lib.WeakRef(name="a"),
            "ParamRef": lambda: lib.ParamRef("a", default=1),
        }
        for kind, call in cases.items():
            with self.subTest(kind=kind):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), "%s takes no named arguments" % kind)

    def test_argument_counts(self):
        cases = [
            lambda: lib.Ref("a", 1, 2),
            lambda: lib.AttributeRef("a", Box()),
            lambda: lib.ItemRef("a", {}, "k", 1),
            lambda: lib.DynamicRef("a"),
            lambda: lib.DynamicRef("a", None, None, None, None, None),
            lambda: lib.ConstantRef("a"),
            lambda: lib.MemoizedRef("a"),
            lambda: lib.WeakRef("a", Box(), 1),
            lambda: lib.ParamRef("a", 1, 2),
        ]
        for i, call in enumerate(cases):
            with self.subTest(i=i), self.assertRaises(TypeError):
                call()

    def test_repr(self):
        for kind, r in make_each_kind("n\u00e9").items():
            with self.subTest(kind=kind):
                self.assertEqual(repr(r), "<qelvani %s 'n\u00e9' at 0x%x>" % (kind, id(r)))

        class Mine(lib.Ref):
            pass
        m = Mine("m")
        self.assertEqual(repr(m), "<qelvani Mine 'm' at 0x%x>" % id(m))

    def test_truth_is_holding_a_value(self):
        gone = Box()
        weak_dead = lib.WeakRef("w", gone)
        del gone
        gc.collect()
        cases = [
            (lib.Ref("r"), False), (lib.Ref("r", None), True), (lib.Ref("r", 0), True),
            (lib.ConstantRef("c", None), True),
            (lib.MemoizedRef("m", lambda: 1), False),
            (lib.AttributeRef("a", Box(), "a"), False), (lib.AttributeRef("a", Box(a=0), "a"), True),
            (lib.ItemRef("i", {}, "k"), False), (lib.ItemRef("i", {"k": 0}, "k"), True),
            (lib.DynamicRef("d", None), True), (lib.DynamicRef("d", None, None, None, True), False),
            (weak_dead, False), (lib.WeakRef("w"), False),
            (lib.ParamRef("p", 1), False),
        ]
        for r, truth in cases:
            with self.subTest(r=r):
                self.assertIs(bool(r), truth)
                self.assertIs(r.empty, not truth)


class PlainRefTest(unittest.TestCase, LeakCheck):
    def test_store_deref_clear(self):
        r = lib.Ref("x")
        self.assertTrue(r.empty)
        with self.assertRaises(NameError) as cm:
            r.deref()
        self.assertEqual(str(cm.exception), "Empty reference: x")
        self.assertIsNone(r.store([1]))
        self.assertEqual(r.deref(), [1])
        r.store(None)
        self.assertIsNone(r.deref())
        self.assertFalse(r.empty)
        self.assertIsNone(r.clear())
        self.assertTrue(r.empty)
        r.clear()  # clearing an empty cell is fine
        with self.assertRaises(NameError):
            lib.deref(r)

    def test_init_sets_name_and_value_again(self):
        r = lib.Ref("a", 1)
        r.__init__("b")
        self.assertEqual(r.name, "b")
        self.assertTrue(r.empty)
        r.__init__()
        self.assertEqual(r.name, "<Ref>")

    def test_ref_methods_refuse_other_kinds(self):
        c = lib.ConstantRef("c", 1)
        d = lib.DynamicRef("d", lambda: 1)
        cases = [
            (lambda: lib.Ref.__init__(c, "x"), "Ref.__init__ does not apply to qelvani.lib.ConstantRef"),
            (lambda: lib.Ref.store(c, 2), "Ref.store does not apply to qelvani.lib.ConstantRef"),
            (lambda: lib.Ref.clear(c), "Ref.clear does not apply to qelvani.lib.ConstantRef"),
            (lambda: lib.Ref.clear(d), "Ref.clear does not apply to qelvani.lib.DynamicRef"),
        ]
        for call, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), msg)
        self.assertEqual(c.deref(), 1)
        self.assertEqual(c.name, "c")

    def test_ref_clear_applies_to_memoized_and_weak(self):
        calls = []
        m = lib.MemoizedRef("m", lambda: calls.append(1) or len(calls))
        self.assertEqual(m.deref(), 1)
        lib.Ref.clear(m)
        self.assertTrue(m.empty)
        self.assertEqual(m.deref(), 2)
        b = Box()
        w = lib.WeakRef("w", b)
        lib.Ref.clear(w)
        self.assertTrue(w.empty)

    def test_subclass_overrides_are_used_by_deref(self):
        class Doubling(lib.Ref):
            def deref(self):
                return super().deref() * 2

        class Plain(lib.Ref):
            pass

        self.assertEqual(lib.deref(Doubling("d", 21)), 42)
        self.assertEqual(lib.deref(Plain("p", 21)), 21)
        self.assertEqual(lib.deref(lib.Ref("r", 21)), 21)

    def test_subclass_with_own_init(self):
        class Named(lib.Ref):
            def __init__(self, value, *, tag):
                super().__init__("named-" + tag, value)
                self.tag = tag

        n = Named(5, tag="t")
        self.assertEqual((n.name, n.deref(), n.tag), ("named-t", 5, "t"))
        self.assertTrue(bool(n))

    def test_subclass_empty_property_drives_truth(self):
        class AlwaysEmpty(lib.Ref):
            @property
            def empty(self):
                return True

        self.assertFalse(bool(AlwaysEmpty("a", 1)))

        class Broken(lib.Ref):
            @property
            def empty(self):
                raise KeyError("boom")

        with self.assertRaises(KeyError):
            bool(Broken("b", 1))

    def test_deref_module_function_uses_method(self):
        class Thing:
            def deref(self):
                return "thing"
        self.assertEqual(lib.deref(Thing()), "thing")
        with self.assertRaises(AttributeError):
            lib.deref(42)
        with self.assertRaises(TypeError):
            lib.deref()
        with self.assertRaises(TypeError):
            lib.deref(1, 2)

    def test_cycles_are_collected(self):
        def cycle():
            a = lib.Ref("a")
            b = lib.Ref("b", a)
            a.store(b)
            c = lib.ConstantRef("c", None)
            d = lib.DynamicRef("d", lambda: d)
        self.assertNoLeak(cycle)

    def test_subclass_instances_in_cycles_are_collected(self):
        class WithDict(lib.Ref):
            pass

        class WithSlots(lib.Ref):
            __slots__ = ("other",)

        def cycle():
            a = WithDict("a")
            b = WithSlots("b", a)
            b.other = b
            a.extra = b
            a.store(a)
        self.assertNoLeak(cycle)

    def test_deep_chain_deallocates(self):
        r = lib.Ref("r0", 0)
        for i in range(200000):
            r = lib.Ref("r", r)
        del r  # the trashcan keeps this off the C stack

    def test_no_leaks(self):
        def churn():
            r = lib.Ref("x", [1])
            r.deref()
            r.store(2)
            r.clear()
            try:
                r.deref()
            except NameError:
                pass
            repr(r)
            bool(r)
        self.assertNoLeak(churn)


class ConstantAndMemoizedTest(unittest.TestCase, LeakCheck):
    def test_constant(self):
        c = lib.ConstantRef("c", None)
        self.assertIsNone(c.deref())
        with self.assertRaises(ValueError) as cm:
            c.store(1)
        self.assertEqual(str(cm.exception), "Cannot modify value of qelvani.lib.ConstantRef c")
        with self.assertRaises(ValueError) as cm:
            c.clear()
        self.assertEqual(str(cm.exception), "Cannot modify value of ConstantRef c")
        self.assertIsNone(c.deref())

    def test_memoized_runs_getter_once(self):
        calls = []

        def getter():
            calls.append(1)
            return object()

        m = lib.MemoizedRef("m", getter)
        self.assertTrue(m.empty)
        first = m.deref()
        self.assertFalse(m.empty)
        for _ in range(5):
            self.assertIs(m.deref(), first)
            self.assertIs(lib.deref(m), first)
        self.assertEqual(len(calls), 1)
        m.clear()
        self.assertTrue(m.empty)
        self.assertIsNot(m.deref(), first)
        self.assertEqual(len(calls), 2)

    def test_memoized_first_cached_value_wins(self):
        # A getter that reads the cell itself: the inner read caches first.
        depth = []

        def getter():
            depth.append(1)
            if len(depth) == 1:
                inner = m.deref()
                return ("outer", inner)
            return "inner"

        m = lib.MemoizedRef("m", getter)
        self.assertEqual(m.deref(), "inner")
        self.assertEqual(m.deref(), "inner")

    def test_memoized_errors(self):
        with self.assertRaises(ValueError) as cm:
            lib.MemoizedRef("m", None)
        self.assertEqual(str(cm.exception), "MemoizedRef requires a callable")
        m = lib.MemoizedRef("m", lambda: 1 / 0)
        with self.assertRaises(ZeroDivisionError):
            m.deref()
        self.assertTrue(m.empty)
        with self.assertRaises(ValueError) as cm:
            m.store(1)
        self.assertEqual(str(cm.exception), "Cannot modify value of qelvani.lib.MemoizedRef m")
        with self.assertRaises(TypeError):
            lib.MemoizedRef("m", 3).deref()

    def test_no_leaks(self):
        def churn():
            c = lib.ConstantRef("c", [1])
            c.deref()
            try:
                c.store(1)
            except ValueError:
                pass
            m = lib.MemoizedRef("m", list)
            m.deref()
            m.clear()
            m.deref()
            try:
                m.store(2)
            except ValueError:
                pass
        self.assertNoLeak(churn)


class AttributeAndItemTest(unittest.TestCase, LeakCheck):
    def test_attribute(self):
        b = Box(a=1)
        r = lib.AttributeRef("r", b, "a")
        self.assertIs(r.obj, b)
        self.assertEqual(r.attr, "a")
        self.assertEqual(r.deref(), 1)
        r.store(2)
        self.assertEqual(b.a, 2)
        r.clear()
        self.assertFalse(hasattr(b, "a"))
        self.assertTrue(r.empty)
        with self.assertRaises(AttributeError):
            r.deref()
        with self.assertRaises(AttributeError):
            r.clear()
        r.store(3)
        self.assertFalse(r.empty)

    def test_attribute_name_must_be_exact_str(self):
        class S(str):
            pass
        for bad, tp_name in [(1, "int"), (S("a"), "S"), (lib.symbol("a"), "qelvani.lib.symbol")]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    lib.AttributeRef("r", Box(), bad)
                self.assertEqual(str(cm.exception),
                                 "attribute name must be string, not '%s'" % tp_name)

    def test_attribute_empty_test_errors_propagate(self):
        class Angry:
            def __getattr__(self, name):
                raise ValueError("no")
        r = lib.AttributeRef("r", Angry(), "x")
        with self.assertRaises(ValueError):
            r.empty
        with self.assertRaises(ValueError):
            bool(r)

    def test_item(self):
        d = {"k": 1}
        r = lib.ItemRef("r", d, "k")
        self.assertIs(r.obj, d)
        self.assertEqual(r.key, "k")
        self.assertEqual(r.deref(), 1)
        r.store(2)
        self.assertEqual(d, {"k": 2})
        r.clear()
        self.assertEqual(d, {})
        self.assertTrue(r.empty)
        with self.assertRaises(KeyError):
            r.deref()
        with self.assertRaises(KeyError):
            r.clear()

    def test_item_emptiness(self):
        import collections

        class Picky(dict):
            def __contains__(self, key):
                raise RuntimeError("never asked")

        cases = [
            ([1, 2], 1, False), ([1, 2], 5, True), ([1, 2], "x", True),
            ({"k": 1}, "k", False), ({"k": 1}, "j", True), ({}, [], True),
            ((1,), 0, False), ("ab", 3, True), (5, 0, True),
            (collections.defaultdict(list), "k", True),
            (Picky(k=1), "k", False),
        ]
        for container, key, empty in cases:
            with self.subTest(container=container, key=key):
                self.assertIs(lib.ItemRef("r", container, key).empty, empty)
        dd = collections.defaultdict(list)
        lib.ItemRef("r", dd, "k").empty
        self.assertEqual(dict(dd), {}, "the emptiness test must not create the key")

    def test_item_host_errors(self):
        r = lib.ItemRef("r", (1, 2), 0)
        with self.assertRaises(TypeError):
            r.store(3)
        with self.assertRaises(TypeError):
            lib.ItemRef("r", {}, []).store(1)

    def test_no_leaks(self):
        def churn():
            b = Box(a=1)
            r = lib.AttributeRef("r", b, "a")
            r.deref()
            r.store([2])
            r.empty
            r.clear()
            r.empty
            d = {}
            i = lib.ItemRef("i", d, "k")
            i.empty
            i.store([1])
            i.deref()
            i.clear()
            lib.ItemRef("j", [1], 9).empty
        self.assertNoLeak(churn)


class DynamicRefTest(unittest.TestCase, LeakCheck):
    def test_handlers(self):
        log = []
        r = lib.DynamicRef("d", lambda: "got", log.append, lambda: log.append("cleared"))
        self.assertEqual(r.deref(), "got")
        self.assertIsNone(r.store(5))
        self.assertIsNone(r.clear())
        self.assertEqual(log, [5, "cleared"])

    def test_missing_handlers(self):
        r = lib.DynamicRef("d", None)
        for call, what in [(r.deref, "deref"), (lambda: r.store(1), "store"), (r.clear, "clear")]:
            with self.subTest(what=what):
                with self.assertRaises(AttributeError) as cm:
                    call()
                self.assertEqual(str(cm.exception),
                                 "Dynamic reference d has no %s handler" % what)

    def test_emptiness(self):
        flag = [True]
        cases = [
            (None, False), (True, True), (0, False), ([], False), ([1], True),
            (lambda: flag[0], True), (lambda: 0, False),
        ]
        for test, empty in cases:
            with self.subTest(test=test):
                self.assertIs(lib.DynamicRef("d", None, None, None, test).empty, empty)
        r = lib.DynamicRef("d", None, None, None, lambda: flag[0])
        flag[0] = False
        self.assertFalse(r.empty)

    def test_handler_errors_propagate(self):
        def boom(*a):
            raise KeyError("boom")
        r = lib.DynamicRef("d", boom, boom, boom, boom)
        for call in (r.deref, lambda: r.store(1), r.clear, lambda: r.empty, lambda: bool(r)):
            with self.subTest(call=call), self.assertRaises(KeyError):
                call()

    def test_handler_may_drop_last_reference(self):
        holder = {}

        def getter():
            holder.clear()
            gc.collect()
            return "alive"
        holder["r"] = lib.DynamicRef("d", getter, None, None, lambda: holder.clear() or False)
        self.assertFalse(holder["r"].empty)
        holder["r"] = lib.DynamicRef("d", getter)
        self.assertEqual(lib.deref(holder["r"]), "alive")

    def test_no_leaks(self):
        sink = []

        def churn():
            r = lib.DynamicRef("d", lambda: [1], sink.append, sink.clear, lambda: False)
            r.deref()
            r.store(1)
            r.clear()
            r.empty
            try:
                lib.DynamicRef("d", None).deref()
            except AttributeError:
                pass
        self.assertNoLeak(churn)


class WeakRefTest(unittest.TestCase, LeakCheck):
    def test_alive_and_dead(self):
        b = Box()
        w = lib.WeakRef("w", b)
        self.assertIs(w.deref(), b)
        self.assertFalse(w.empty)
        del b
        gc.collect()
        self.assertTrue(w.empty)
        with self.assertRaises(NameError) as cm:
            w.deref()
        self.assertEqual(str(cm.exception), "Empty reference: w")

    def test_dead_referent_read_by_deref_first(self):
        b = Box()
        w = lib.WeakRef("w", b)
        del b
        gc.collect()
        with self.assertRaises(NameError):
            w.deref()
        self.assertTrue(w.empty)

    def test_store_and_clear(self):
        w = lib.WeakRef()
        self.assertTrue(w.empty)
        with self.assertRaises(NameError) as cm:
            w.deref()
        self.assertEqual(str(cm.exception), "Empty reference: <WeakRef>")
        a, b = Box(), Box()
        w.store(a)
        self.assertIs(w.deref(), a)
        w.store(b)
        self.assertIs(w.deref(), b)
        w.clear()
        self.assertTrue(w.empty)
        self.assertEqual(sys.getrefcount(b), 2)

    def test_unreferenceable_values(self):
        for value in (1, None, "s", (1,)):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    lib.WeakRef("w", value)
                w = lib.WeakRef("w", Box())
                with self.assertRaises(TypeError):
                    w.store(value)

    def test_no_leaks(self):
        keep = Box()

        def churn():
            w = lib.WeakRef("w", keep)
            w.deref()
            w.empty
            tmp = Box()
            w.store(tmp)
            del tmp
            w.empty
            try:
                w.deref()
            except NameError:
                pass
            w.clear()
        self.assertNoLeak(churn)


class ParamRefOutsideDomainTest(unittest.TestCase, LeakCheck):
    """ParamRef with no context and no entered Domain; with Domains in test_domain."""

    def test_requires_name(self):
        for args in [(), (None,), (None, 1)]:
            with self.subTest(args=args):
                with self.assertRaises(ValueError) as cm:
                    lib.ParamRef(*args)
                self.assertEqual(str(cm.exception), "ParamRef requires a key (name)")

    def test_default_or_error(self):
        self.assertEqual(lib.ParamRef("p", 3).deref(), 3)
        self.assertIsNone(lib.ParamRef("p", None).deref())
        p = lib.ParamRef("p")
        self.assertTrue(p.empty)
        with self.assertRaises(RuntimeError) as cm:
            p.deref()
        self.assertEqual(str(cm.exception), "ParamRef.deref outside active domain and no default")
        with self.assertRaises(RuntimeError) as cm:
            p.clear()
        self.assertEqual(str(cm.exception), "ParamRef.clear outside active domain")
        with self.assertRaises(RuntimeError) as cm:
            p.store(1)
        self.assertEqual(str(cm.exception), "parameter store outside an active domain")

    def test_no_leaks(self):
        def churn():
            p = lib.ParamRef("p", [1])
            p.deref()
            p.empty
            try:
                p.store(1)
            except RuntimeError:
                pass
        self.assertNoLeak(churn)


class InterpreterExitTest(unittest.TestCase):
    def test_cells_alive_at_exit(self):
        # Cells of every kind, some in cycles, still alive when the
        # interpreter shuts down and the module is torn down.
        out = run_python("""
            import qelvani.lib as lib
            class Box: pass
            b = Box()
            keep = [lib.Ref("a"), lib.AttributeRef("b", b, "x"), lib.ItemRef("c", {}, 1),
                    lib.DynamicRef("d", lambda: keep), lib.ConstantRef("e", b),
                    lib.MemoizedRef("f", lambda: keep), lib.WeakRef("g", b),
                    lib.ParamRef("h", b)]
            keep[0].store(keep)
            b.x = keep
            print("ok")
        """)
        self.assertEqual(out.stdout.strip(), "ok")
        self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
