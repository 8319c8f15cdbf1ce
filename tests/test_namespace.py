"""Namespaces, namespace specifications, binding operations, views, module
namespaces and modules."""

import builtins
import gc
import os
import sys
import types
import unittest
import weakref

import qelvani.lib as lib
from qelvani.lib import (CollectorNamespace, Module, ModuleNamespace, Namespace, NamespaceSpec,
                         Ref)
from tests.support import LeakCheck, cycle_is_collected, run_python


class StrSub(str):
    pass


class Boom(Exception):
    pass


class BadName:
    """A hashable name whose equality test raises."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise Boom("compare")


class Marker:
    pass


def module_ns(name="m", **builtin_values):
    return ModuleNamespace(name, dict(builtin_values))


class NamespaceSpecTest(LeakCheck, unittest.TestCase):
    def test_fields_and_repr(self):
        spec = NamespaceSpec("f", ["a"], ["b"])
        self.assertEqual(spec.name, "f")
        self.assertEqual(spec.local_syms, ("a",))
        self.assertEqual(spec.closure_syms, ("b",))
        self.assertEqual(spec.global_syms, ())
        # The repr lists the closure symbols before the local ones.
        self.assertEqual(repr(spec), "NamespaceSpec('f', ('b',), ('a',), ())")
        ns = spec.get_namespace(Namespace(None, None, ["b"]))
        self.assertTrue(ns.raw("a"))
        self.assertFalse(ns.raw("b"))

    def test_absent_parts(self):
        cases = [
            ((None, None, None), (None, (), (), ())),
            ((None, [], (), None), (None, (), (), ())),
            (("n", "ab", iter(["c"]), ["g"]), ("n", ("a", "b"), ("c",), ("g",))),
            ((StrSub("s"), [1, 2], [], []), ("s", (1, 2), (), ())),
        ]
        for args, (name, loc, clo, glo) in cases:
            with self.subTest(args=args):
                spec = NamespaceSpec(*args)
                self.assertEqual((spec.name, spec.local_syms, spec.closure_syms,
                                  spec.global_syms), (name, loc, clo, glo))
        self.assertEqual(repr(NamespaceSpec(None, None, None)), "NamespaceSpec(None, (), (), ())")

    def test_errors(self):
        cases = [
            ((3, [], []), TypeError, "name must be a str, not 3"),
            ((b"x", [], []), TypeError, "name must be a str, not b'x'"),
            ((None, 5, []), TypeError, None),
            ((None, [], object()), TypeError, None),
            ((None, []), TypeError, None),
            ((None, [], [], [], []), TypeError, None),
        ]
        for args, exc, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    NamespaceSpec(*args)
                if msg:
                    self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(TypeError):
            NamespaceSpec(name="x", local_syms=[], closure_syms=[])

    def test_membership(self):
        spec = NamespaceSpec("f", ["a"], ["b"], ["c"])
        for name, expected in [("a", True), ("b", True), ("c", True), ("d", False),
                               (StrSub("a"), True), (1, False)]:
            with self.subTest(name=name):
                self.assertIs(name in spec, expected)
        with self.assertRaises(Boom):
            BadName() in spec

    def test_raw_bits_across_overflow_words(self):
        # Locals are raw, closure cells are not, whatever word holds the bit.
        for nlocal in (1, 63, 64, 127, 128, 129, 130, 131, 191, 192, 193, 250):
            with self.subTest(nlocal=nlocal):
                locals_ = ["l%d" % i for i in range(nlocal)]
                closure = ["c%d" % i for i in range(70)]
                parent = Namespace(None, None, closure)
                ns = NamespaceSpec(None, locals_, closure).get_namespace(parent)
                self.assertTrue(all(ns.raw(n) for n in locals_))
                self.assertFalse(any(ns.raw(n) for n in closure))
                ns.store(locals_[-1], "v")
                self.assertEqual(ns.deref(locals_[-1]), "v")

    def test_get_namespace_is_tracked(self):
        ns = NamespaceSpec("f", ["a"], []).get_namespace(None)
        self.assertIs(type(ns), Namespace)
        self.assertTrue(gc.is_tracked(ns))
        self.assertEqual(ns.name, "f")
        self.assertIsNone(ns.parent)
        self.assertEqual(NamespaceSpec(None, [], []).get_namespace(None).name, "<namespace>")

    def test_symbols_as_slot_names(self):
        # A spec keeps whatever symbols it is given; cells made for them are
        # named by the symbol's name string.
        a, b = lib.symbol("sym-a"), lib.symbol("sym-b")
        parent = NamespaceSpec(None, [b], []).get_namespace(None)
        parent.store(b, "bv")
        ns = NamespaceSpec(None, [a], [b]).get_namespace(parent)
        ns.store(a, 1)
        self.assertEqual(ns.deref(a), 1)
        self.assertEqual(ns.deref(b), "bv")
        self.assertEqual(ns.ref(a).name, "sym-a")
        self.assertEqual(parent.ref(b).name, "sym-b")
        with self.assertRaises(NameError):
            ns.deref("sym-a")  # a str is not the symbol
        with self.assertRaises(TypeError) as cm:
            Namespace(None, None, [a])
        self.assertEqual(str(cm.exception), "Namespace symbol must be str, not %r" % (a,))

    def test_cycles_through_symbols_are_collected(self):
        # Symbols and the name may be any objects, so they can lead back to
        # their NamespaceSpec, directly or through a code assembled from it.
        def local_symbol(box):
            sym = StrSub("a")
            sym.back = (NamespaceSpec(None, [sym], []), box)

        def closure_symbol(box):
            sym = StrSub("c")
            sym.back = (NamespaceSpec(None, ["a"], [sym]), box)

        def global_symbol(box):
            sym = StrSub("g")
            sym.back = (NamespaceSpec(None, [], [], [sym]), box)

        def name(box):
            n = StrSub("f")
            n.back = (NamespaceSpec(n, [], []), box)

        def through_code(box):
            sym = StrSub("a")
            spec = NamespaceSpec(None, [sym], [])
            sym.back = (lib.Code(spec, [(lib.OpCode.RETURN_CONST, None)]), box)

        for make in (local_symbol, closure_symbol, global_symbol, name, through_code):
            with self.subTest(make.__name__):
                self.assertTrue(cycle_is_collected(make))
                self.assertNoLeak(lambda: make(None), repeat=2000)
        self.assertTrue(gc.is_tracked(NamespaceSpec(None, [], [])))

    def test_constant(self):
        self.assertEqual(lib.NAMESPACE_FAST_SLOT_MAX, 65536)


class SpecPathTest(unittest.TestCase):
    def test_closure_cells_are_shared(self):
        parent = Namespace("p", None, ["b"])
        parent.store("b", 1)
        ns = NamespaceSpec("f", ["a"], ["b"]).get_namespace(parent)
        self.assertIs(ns.parent, parent)
        self.assertFalse(parent.raw("b"))  # boxed by the lookup
        self.assertIs(ns.ref("b"), parent.ref("b"))
        parent.store("b", 2)
        self.assertEqual(ns.deref("b"), 2)
        ns.store("b", 3)
        self.assertEqual(parent.deref("b"), 3)

    def test_parent_errors(self):
        spec = NamespaceSpec(None, ["a"], [])
        for parent in (3, {}, "ns"):
            with self.subTest(parent=parent):
                with self.assertRaises(TypeError) as cm:
                    spec.get_namespace(parent)
                self.assertEqual(str(cm.exception),
                                 "Namespace parent must be Namespace, not %r" % (parent,))

    def test_missing_closure_symbol(self):
        spec = NamespaceSpec(None, [], ["zz"])
        for parent in (None, Namespace(None, None, ["a"])):
            with self.subTest(parent=parent):
                with self.assertRaises(NameError) as cm:
                    spec.get_namespace(parent)
                self.assertEqual(str(cm.exception), "No such reference: zz")
        # With a module up the chain the module gets an empty binding.
        mod = module_ns()
        ns = spec.get_namespace(Namespace(None, mod, []))
        self.assertTrue(mod.bound("zz"))
        self.assertIs(ns.ref("zz"), mod.ref("zz"))
        with self.assertRaises(NameError):
            ns.deref("zz")

    def test_globals(self):
        spec = NamespaceSpec(None, [], [], ["g"])
        for parent in (None, Namespace(None, None, [])):
            with self.subTest(parent=parent):
                with self.assertRaises(RuntimeError) as cm:
                    spec.get_namespace(parent)
                self.assertEqual(str(cm.exception), "global_syms require module in parent chain")
        mod = module_ns()
        mod.store("g", 10)
        ns = spec.get_namespace(Namespace(None, mod, []))
        self.assertIs(ns.ref("g"), mod.ref("g"))
        mod.store("g", 11)
        self.assertEqual(ns.deref("g"), 11)

    def test_global_that_is_only_a_builtin_is_promoted(self):
        mod = module_ns(pr=print)
        claimed = mod.ref("pr")
        self.assertFalse(mod.bound("pr"))
        ns = NamespaceSpec(None, [], [], ["pr"]).get_namespace(mod)
        self.assertTrue(mod.bound("pr"))
        self.assertIs(ns.ref("pr"), claimed)
        self.assertIs(ns.deref("pr"), print)
        # A global that is neither bound nor a builtin gets an empty module cell.
        ns = NamespaceSpec(None, [], [], ["nothing"]).get_namespace(mod)
        self.assertTrue(mod.bound("nothing"))
        self.assertFalse("nothing" in mod)

    def test_global_with_unusable_name(self):
        mod = module_ns()
        with self.assertRaises(NameError) as cm:
            NamespaceSpec(None, [], [], [[1]]).get_namespace(mod)
        self.assertEqual(str(cm.exception), "No such reference in module: [1]")

    def test_under_a_call_copy(self):
        outer = Namespace("outer", None, [])
        base = Namespace("base", outer, ["x"])
        call = base.copy()
        call.store("x", 7)
        ns = NamespaceSpec(None, [], ["x"]).get_namespace(call)
        # The stored parent skips the call copy; the cell is the call's.
        self.assertIs(ns.parent, outer)
        self.assertEqual(ns.deref("x"), 7)
        self.assertIs(ns.ref("x"), call.ref("x"))
        self.assertTrue(base.raw("x"))

    def test_collector_from_spec_and_copy(self):
        ns = Namespace(None, None, ["b"])
        ns.store("b", 1)
        col = CollectorNamespace(None, ns, ["a"], ["b"])
        col.store("a", 5)
        copy = col.copy()
        self.assertIs(type(copy), Namespace)
        self.assertTrue(gc.is_tracked(copy))
        self.assertEqual(copy.name, col.name)
        self.assertIs(copy.parent, col.parent)
        self.assertTrue(copy.bound("a"))
        self.assertFalse("a" in copy)          # raw value not copied
        self.assertEqual(copy.deref("b"), 1)    # shared closure cell


class FullPathTest(unittest.TestCase):
    def test_locals_start_raw_and_empty(self):
        ns = Namespace(None, None, ["a", "b"])
        self.assertEqual(ns.name, "<namespace>")
        self.assertTrue(gc.is_tracked(ns))
        for name in ("a", "b"):
            self.assertTrue(ns.bound(name))
            self.assertTrue(ns.raw(name))
            self.assertFalse(name in ns)
        self.assertEqual((ns.keys(), len(ns)), ([], 0))

    def test_errors(self):
        cases = [
            ((3,), "Namespace name must be str, not 3"),
            ((None, 5), "Namespace parent must be Namespace, not 5"),
            ((None, None, [StrSub("a")]), "Namespace symbol must be str, not 'a'"),
            ((None, None, [], [1]), "Namespace symbol must be str, not 1"),
            ((None, None, None), None),
            ((None, None, [], None), None),
            ((None, None, [], [], 7), None),
            ((None, None, [], [], [], []), None),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    Namespace(*args)
                if msg:
                    self.assertEqual(str(cm.exception), msg)
        for kind in (Namespace, CollectorNamespace):
            with self.assertRaises(TypeError) as cm:
                kind(name="x")
            self.assertEqual(str(cm.exception), "Namespace takes no named arguments")

    def test_closure_and_globals(self):
        mod = module_ns(ln=len)
        mid = Namespace("mid", mod, ["c"])
        mid.store("c", "cv")
        ns = Namespace("in", mid, ["a"], ["c"], ["ln", "g"])
        self.assertIs(ns.parent, mid)
        self.assertEqual(ns.deref("c"), "cv")
        self.assertIs(ns.deref("ln"), len)
        self.assertTrue(mod.bound("ln"))
        self.assertTrue(mod.bound("g"))
        self.assertFalse(ns.raw("c"))
        self.assertIs(ns.refs["g"], mod.ref("g"))
        with self.assertRaises(NameError) as cm:
            Namespace(None, Namespace(None, None, ["c"]), [], ["nope"])
        self.assertEqual(str(cm.exception), "No such reference: nope")
        # With a module up the chain the module answers with an empty cell.
        Namespace(None, mid, [], ["nope"])
        self.assertTrue(mod.bound("nope"))
        with self.assertRaises(RuntimeError):
            Namespace(None, Namespace(None, None, []), [], [], ["g"])

    def test_not_subclassable(self):
        for kind in (Namespace, CollectorNamespace, ModuleNamespace):
            with self.subTest(kind=kind):
                with self.assertRaises(TypeError):
                    type("Sub", (kind,), {})

    def test_collector_is_a_namespace(self):
        self.assertTrue(issubclass(CollectorNamespace, Namespace))
        self.assertEqual(CollectorNamespace.__name__, "CollectorNamespace")
        self.assertEqual(Namespace.__module__, "builtins")


@unittest.skipIf(os.environ.get("PYTHONMALLOC") == "malloc",
                 "the block counter is meaningless without the host's allocator")
class FreeListTest(unittest.TestCase):
    def blocks_for(self, make, count):
        keep = [None] * count
        gc.collect()
        before = sys.getallocatedblocks()
        for i in range(count):
            keep[i] = make()
        after = sys.getallocatedblocks()
        del keep
        return after - before

    def test_capacity_32_namespaces_are_reused(self):
        small = NamespaceSpec("s", ["a"], [])
        large = NamespaceSpec("l", ["v%d" % i for i in range(33)], [])
        # Fill the free list to its bound first.
        self.blocks_for(lambda: small.get_namespace(None), 400)
        self.assertLessEqual(self.blocks_for(lambda: small.get_namespace(None), 256), 4)
        self.assertGreaterEqual(self.blocks_for(lambda: small.get_namespace(None), 300), 40)
        self.assertGreaterEqual(self.blocks_for(lambda: large.get_namespace(None), 256), 250)


class ResolveAndDerefTest(unittest.TestCase):
    def test_module_builtins_fallback(self):
        mod = module_ns(ln=len)
        self.assertIs(mod.resolve("ln"), len)
        with self.assertRaises(NameError) as cm:
            mod.deref("ln")
        self.assertEqual(str(cm.exception), "No such reference: ln")
        # An empty module binding hides the builtin.
        mod.clear("ln")
        self.assertTrue(mod.bound("ln"))
        with self.assertRaises(NameError) as cm:
            mod.resolve("ln")
        self.assertEqual(str(cm.exception), "Empty reference: ln")

    def test_resolve_walks_parents(self):
        mod = module_ns(bi="builtin")
        mod.store("m", "mv")
        mid = Namespace(None, mod, ["x", "e"])
        mid.store("x", "mid-x")
        ns = Namespace(None, mid, ["x"])
        cases = [("m", "mv"), ("bi", "builtin"), ("x", None)]
        for name, expected in cases:
            with self.subTest(name=name):
                if expected is None:
                    with self.assertRaises(NameError) as cm:
                        ns.resolve(name)
                    self.assertEqual(str(cm.exception), "Empty reference: x")
                    self.assertEqual(ns.resolve(name, "d"), "d")
                else:
                    self.assertEqual(ns.resolve(name), expected)
        # An empty binding stops the walk instead of falling through.
        with self.assertRaises(NameError):
            ns.resolve("e")
        with self.assertRaises(NameError) as cm:
            ns.resolve("missing")
        self.assertEqual(str(cm.exception), "No such reference: missing")
        self.assertIsNone(ns.resolve("missing", None))

    def test_resolve_lookup_error_ignores_default(self):
        ns = Namespace(None, None, ["a"])
        with self.assertRaises(Boom):
            ns.resolve(BadName(), "default")
        with self.assertRaises(TypeError):
            module_ns().resolve([], "default")

    def test_comparison_errors_propagate(self):
        ns = Namespace(None, None, ["a"])
        for call in (ns.deref, ns.bound, ns.raw, ns.ref, lambda k: ns.store(k, 1),
                     lambda k: k in ns, lambda k: ns[k]):
            with self.subTest(call=call):
                with self.assertRaises(Boom):
                    call(BadName())

    def test_equal_names_match(self):
        ns = Namespace(None, None, ["name"])
        ns.store("".join(["na", "me"]), 1)
        self.assertEqual(ns.deref(StrSub("name")), 1)


class StoreAndClearTest(unittest.TestCase):
    def test_plain_store_needs_a_binding(self):
        ns = Namespace(None, None, ["a"])
        with self.assertRaises(NameError) as cm:
            ns.store("zz", 1)
        self.assertEqual(str(cm.exception), "No such reference: zz")
        with self.assertRaises(NameError):
            ns.clear("zz")
        with self.assertRaises(NameError):
            ns["zz"] = 1

    def test_collector_creates_bindings(self):
        col = CollectorNamespace(None, None, ["a"])
        col.store("zz", 1)
        self.assertTrue(col.bound("zz"))
        self.assertFalse(col.raw("zz"))
        self.assertEqual(col.deref("zz"), 1)
        col.clear("yy")
        self.assertTrue(col.bound("yy"))
        self.assertFalse("yy" in col)
        self.assertEqual(col.keys(), ["zz"])

    def test_store_format(self):
        ns = Namespace(None, None, ["a"])
        with self.assertRaises(TypeError):
            ns.store("a")
        with self.assertRaises(TypeError):
            ns.store("a", 1, 2)
        self.assertIsNone(ns.store("a", None))
        self.assertIsNone(ns.deref("a"))

    def test_store_through_other_reference_kinds(self):
        class Logged(Ref):
            def __init__(self):
                super().__init__("logged")
                self.log = []

            def store(self, value):
                self.log.append(value)

            def deref(self):
                return "from-method"

        ns = Namespace(None, None, ["a"])
        cell = Logged()
        ns.bind("a", cell)
        ns.store("a", 1)
        self.assertEqual(cell.log, [1])
        self.assertEqual(ns.deref("a"), "from-method")


class BindAndClaimTest(unittest.TestCase):
    def test_ref_boxes_a_raw_local(self):
        ns = Namespace(None, None, ["a"])
        ns.store("a", 1)
        cell = ns.ref("a")
        self.assertIs(type(cell), Ref)
        self.assertEqual(cell.deref(), 1)
        self.assertFalse(ns.raw("a"))
        self.assertIs(ns.ref("a"), cell)
        ns.store("a", 2)
        self.assertEqual(cell.deref(), 2)
        ns.clear("a")
        self.assertTrue(cell.empty)
        # Boxing an empty slot gives an empty cell.
        ns2 = Namespace(None, None, ["b"])
        self.assertTrue(ns2.ref("b").empty)

    def test_ref_misses(self):
        with self.assertRaises(NameError) as cm:
            Namespace(None, None, ["a"]).ref("zz")
        self.assertEqual(str(cm.exception), "no such reference: 'zz'")

    def test_collector_claims(self):
        outer = Namespace(None, None, ["a", "__class__"])
        outer.store("a", "outer-a")
        col = CollectorNamespace(None, outer, ["a", "__class__"])
        col.store("a", "inner-a")
        # A collector local is never claimed: the enclosing cell answers.
        self.assertIs(col.ref("a"), outer.ref("a"))
        self.assertEqual(col.ref("a").deref(), "outer-a")
        # "__class__" is claimed in the collector itself.
        col.store("__class__", int)
        self.assertIs(col.ref("__class__").deref(), int)
        self.assertFalse(col.raw("__class__"))
        lonely = CollectorNamespace(None, None, ["a"])
        with self.assertRaises(NameError) as cm:
            lonely.ref("a")
        self.assertEqual(str(cm.exception), "no such reference: 'a'")

    def test_bind(self):
        ns = Namespace(None, None, ["a"])
        r = Ref("r", 5)
        self.assertIsNone(ns.bind("a", r))
        self.assertFalse(ns.raw("a"))
        self.assertIs(ns.ref("a"), r)
        ns.bind("other", Ref("o", 6))
        self.assertEqual(ns.deref("other"), 6)
        self.assertEqual(ns.keys(), ["a", "other"])
        cases = [
            (("a", 3), "namespace binding must be a ref, not: 3"),
            ((3, Ref()), "expected str, got 3"),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    ns.bind(*args)
                self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(TypeError):
            ns.bind("a")

    def test_bind_on_module_drops_builtin_cell(self):
        mod = module_ns(x=1)
        claimed = mod.ref("x")
        fresh = Ref("x", 2)
        mod.bind("x", fresh)
        self.assertIs(mod.ref("x"), fresh)
        self.assertIsNot(mod.ref("x"), claimed)
        self.assertEqual(mod.resolve("x"), 2)

    def test_find(self):
        mod = module_ns()
        mid = Namespace(None, mod, ["a"])
        ns = Namespace(None, mid, ["b"])
        self.assertIs(ns.find("a"), mid.ref("a"))
        cell = ns.find("nowhere")
        self.assertIsInstance(cell, Ref)
        self.assertTrue(mod.bound("nowhere"))
        self.assertIs(mod.ref("nowhere"), cell)
        self.assertIsNone(Namespace(None, None, []).find("x"))
        col = CollectorNamespace(None, Namespace(None, None, ["a"]), ["a"])
        self.assertIs(col.find("a"), col.parent.ref("a"))

    def test_bound_raw_and_contains(self):
        ns = Namespace(None, None, ["a"])
        self.assertTrue(ns.bound("a"))
        self.assertFalse("a" in ns)
        self.assertFalse(ns.__contains__("a"))
        self.assertFalse(ns.bound("b"))
        with self.assertRaises(NameError) as cm:
            ns.raw("b")
        self.assertEqual(str(cm.exception), "No such reference: b")
        mod = module_ns()
        mod.store("m", 1)
        self.assertIs(mod.raw("m"), False)


class MappingTest(unittest.TestCase):
    def test_listings(self):
        outer = Namespace(None, None, ["c"])
        outer.store("c", "cv")
        ns = Namespace(None, outer, ["a", "b", "e"], ["c"])
        ns.store("b", 2)
        ns.store("a", 1)
        ns.bind("x", Ref("x", 9))
        ns.bind("y", Ref("y"))
        self.assertEqual(ns.keys(), ["a", "b", "c", "x"])
        self.assertEqual(ns.values(), [1, 2, "cv", 9])
        self.assertEqual(ns.items(), [("a", 1), ("b", 2), ("c", "cv"), ("x", 9)])
        self.assertEqual(list(ns), ["a", "b", "c", "x"])
        self.assertEqual(len(ns), 4)
        self.assertEqual(dict(ns.items()), {"a": 1, "b": 2, "c": "cv", "x": 9})

    def test_collector_listings_and_ownership(self):
        outer = Namespace(None, None, ["c"])
        outer.store("c", "cv")
        col = CollectorNamespace(None, outer, ["a"], ["c"])
        col.store("a", 1)
        col.store("new", 2)
        # Value listings of a collector cover its locals and its own bindings.
        self.assertEqual(col.keys(), ["a", "new"])
        self.assertEqual(len(col), 2)
        self.assertEqual(col.refs.keys(), ["a", "c", "new"])
        # Built by the full path, the closure cell is also among its bindings,
        # so the collector owns the name.
        self.assertEqual(col.get("c", "dflt"), "cv")
        self.assertTrue("c" in col)
        col["c"] = "new-c"
        self.assertEqual(outer.deref("c"), "new-c")
        self.assertEqual(col.get("a"), 1)
        self.assertIsNone(col.get("missing"))

    def test_subscription(self):
        ns = Namespace(None, None, ["a", "e"])
        ns["a"] = 1
        self.assertEqual(ns["a"], 1)
        for name in ("e", "missing"):
            with self.subTest(name=name):
                with self.assertRaises(KeyError) as cm:
                    ns[name]
                self.assertEqual(cm.exception.args, (name,))
        self.assertEqual(ns.get("e", 0), 0)

    def test_deletion(self):
        ns = Namespace(None, None, ["a", "e"])
        ns["a"] = 1
        del ns["a"]
        self.assertFalse("a" in ns)
        self.assertTrue(ns.bound("a"))
        del ns["e"]  # bound but empty raw slot
        with self.assertRaises(KeyError) as cm:
            del ns["missing"]
        self.assertEqual(cm.exception.args, ("missing",))
        mod = module_ns(bi=1)
        with self.assertRaises(KeyError):
            del mod["bi"]
        mod["m"] = 1
        del mod["m"]
        self.assertTrue(mod.bound("m"))

    def test_deletion_turns_clear_name_error_into_key_error(self):
        class Cranky(Ref):
            def clear(self):
                raise NameError("nope")

        ns = Namespace(None, None, ["a"])
        ns.bind("a", Cranky("a", 1))
        with self.assertRaises(KeyError):
            del ns["a"]

    def test_listing_fails_on_other_errors(self):
        class Broken(Ref):
            def deref(self):
                raise Boom("deref")

        ns = Namespace(None, None, ["a", "b"])
        ns.store("a", 1)
        ns.bind("b", Broken("b"))
        for call in (ns.keys, ns.values, ns.items, lambda: len(ns), lambda: list(ns)):
            with self.subTest(call=call):
                with self.assertRaises(Boom):
                    call()

    def test_iteration_snapshot(self):
        ns = Namespace(None, None, ["a", "b"])
        ns.store("a", 1)
        it = iter(ns)
        ns.store("b", 2)
        self.assertEqual(list(it), ["a"])


class RefsViewTest(unittest.TestCase):
    def test_view_over_namespace(self):
        outer = Namespace(None, None, ["c"])
        ns = Namespace(None, outer, ["a", "b"], ["c"])
        ns.store("a", 1)
        ns.bind("x", Ref("x"))
        view = ns.refs
        self.assertIs(type(view), lib.NamespaceRefs)
        self.assertEqual(lib.NamespaceRefs.__doc__,
                         "Read-only view of the refs bound in a namespace")
        self.assertTrue(gc.is_tracked(view))
        self.assertEqual(list(view), ["a", "b", "c", "x"])
        self.assertEqual(view.keys(), ["a", "b", "c", "x"])
        self.assertEqual(len(view), 4)
        self.assertTrue("b" in view)
        self.assertTrue(view.__contains__("x"))
        self.assertFalse("zz" in view)
        self.assertTrue(ns.raw("a") and ns.raw("b"))
        cells = view.values()
        self.assertEqual(len(cells), 4)
        self.assertTrue(all(isinstance(c, Ref) for c in cells))
        self.assertFalse(ns.raw("a") or ns.raw("b"))
        self.assertEqual(cells[0].deref(), 1)
        self.assertEqual([k for k, _ in view.items()], ["a", "b", "c", "x"])
        self.assertIs(view["c"], outer.ref("c"))
        with self.assertRaises(KeyError) as cm:
            view["zz"]
        self.assertEqual(cm.exception.args, ("zz",))
        with self.assertRaises(TypeError):
            view["a"] = 1
        with self.assertRaises(TypeError):
            lib.NamespaceRefs()

    def test_view_over_module(self):
        mod = module_ns(bi=1)
        mod.store("m", 1)
        mod.clear("e")
        mod.ref("bi")
        view = mod.refs
        self.assertEqual(view.keys(), ["m", "e"])
        self.assertTrue("e" in view)
        self.assertFalse("bi" in view)
        with self.assertRaises(KeyError):
            view["bi"]
        self.assertIs(view["m"], mod.ref("m"))


class ModuleNamespaceTest(unittest.TestCase):
    def test_construction(self):
        mod = ModuleNamespace("m", {})
        self.assertIsInstance(mod, dict)
        self.assertEqual(mod.name, "m")
        self.assertIsNone(mod.parent)
        self.assertTrue(gc.is_tracked(mod))
        self.assertEqual(ModuleNamespace(None, {}).name, "<module>")
        cases = [
            ((3, {}), "Namespace name must be str, not 3"),
            (("m", []), "ModuleNamespace builtins must be a dict, not []"),
            (("m", None), "ModuleNamespace builtins must be a dict, not None"),
            (("m", type("D", (dict,), {})()), None),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    ModuleNamespace(*args)
                if msg:
                    self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(TypeError) as cm:
            ModuleNamespace("m", builtins={})
        self.assertEqual(str(cm.exception), "ModuleNamespace takes no named arguments")
        with self.assertRaises(TypeError):
            ModuleNamespace("m")
        mod.__init__(1, 2, 3)  # initialisation ignores its arguments

    def test_builtin_cell_promotion(self):
        def fn():
            return "builtin"

        mod = module_ns(fn=fn)
        self.assertIs(mod.resolve("fn"), fn)
        cell = mod.ref("fn")
        self.assertIs(cell.deref(), fn)
        self.assertFalse(mod.bound("fn"))
        self.assertIs(mod.ref("fn"), cell)
        mod.store("fn", "mine")
        self.assertTrue(mod.bound("fn"))
        self.assertIs(mod.ref("fn"), cell)
        self.assertEqual(cell.deref(), "mine")
        self.assertEqual(mod.resolve("fn"), "mine")

    def test_unbound_names(self):
        mod = module_ns()
        with self.assertRaises(NameError) as cm:
            mod.resolve("x")
        self.assertEqual(str(cm.exception), "No such reference: x")
        cell = mod.ref("x")
        self.assertTrue(cell.empty)
        self.assertTrue(mod.bound("x"))
        with self.assertRaises(NameError) as cm:
            mod.resolve("x")
        self.assertEqual(str(cm.exception), "Empty reference: x")
        mod.store("x", 1)
        self.assertEqual(cell.deref(), 1)

    def test_mirroring(self):
        mod = module_ns()
        mod.store("__name__", "pkg.mod")
        self.assertEqual(dict.__getitem__(mod, "__name__"), "pkg.mod")
        self.assertEqual(mod["__name__"], "pkg.mod")
        mod.clear("__name__")
        self.assertNotIn("__name__", dict.keys(mod))
        mod.clear("__doc__")  # clearing an absent mirror is no error
        for name in ("__package__", "__spec__", "__file__", "__loader__", "__doc__"):
            with self.subTest(name=name):
                mod[name] = name.upper()
                self.assertEqual(dict.get(mod, name), name.upper())
        for name in ("__qualname__", "__nm__", "_name_", "name"):
            with self.subTest(name=name):
                mod.store(name, 1)
                self.assertNotIn(name, dict.keys(mod))
        self.assertEqual(len(mod), 5 + 4)
        self.assertEqual(dict.__len__(mod), 5)
        # Host code reading globals sees the mirrored name.
        mod.store("__name__", "mirrored")
        self.assertEqual(eval("__name__", mod), "mirrored")

    def test_length_counts_values(self):
        mod = module_ns(bi=1)
        mod.store("a", 1)
        mod.clear("b")
        mod.ref("bi")
        self.assertEqual(len(mod), 1)
        self.assertEqual(mod.keys(), ["a"])
        self.assertEqual(list(mod), ["a"])

    def test_identity_equality_and_hash(self):
        a, b = module_ns(), module_ns()
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)
        self.assertTrue(a != b)
        self.assertFalse(a != a)
        self.assertEqual({a: 1, b: 2}[a], 1)
        self.assertEqual(hash(a), hash(a))
        with self.assertRaises(TypeError):
            a < b
        self.assertTrue(repr(a).startswith("<qelvani.lib.ModuleNamespace object at 0x"))

    def test_builtins_getter(self):
        table = {"x": 1}
        mod = ModuleNamespace("m", table)
        view = mod.builtins
        self.assertEqual(dict(view), {"x": 1})
        with self.assertRaises(TypeError):
            view["y"] = 2
        table["y"] = 2
        self.assertEqual(mod.builtins["y"], 2)

    def test_dict_like_methods(self):
        mod = module_ns()
        mod.store("a", 1)
        mod.store("b", 2)
        mod.clear("e")
        copy = mod.copy()
        self.assertIs(type(copy), dict)
        self.assertEqual(copy, {"a": 1, "b": 2})
        self.assertEqual(list(reversed(mod)), ["b", "a"])
        self.assertEqual(mod.setdefault("a", 9), 1)
        self.assertEqual(mod.setdefault("e", 5), 5)
        self.assertIsNone(mod.setdefault("n"))
        self.assertTrue(mod.bound("n") and "n" in mod)
        self.assertEqual(mod.pop("a"), 1)
        self.assertTrue(mod.bound("a"))
        self.assertFalse("a" in mod)
        self.assertEqual(mod.pop("a", "d"), "d")
        with self.assertRaises(KeyError) as cm:
            mod.pop("a")
        self.assertEqual(cm.exception.args, ("a",))

    def test_pop_fails_when_clear_fails(self):
        class Fixed(Ref):
            def clear(self):
                raise Boom("clear")

        mod = module_ns()
        mod.bind("k", Fixed("k", 1))
        with self.assertRaises(Boom):
            mod.pop("k")

    def test_update(self):
        mod = module_ns()
        mod.update({"a": 1}, b=2)
        mod.update([("c", 3), ["d", 4]])
        mod.update(e=5)
        mod.update()
        self.assertEqual(mod.copy(), {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})
        with self.assertRaises(ValueError) as cm:
            mod.update([("x", 1, 2)])
        self.assertEqual(str(cm.exception), "update sequence element is not a pair")
        with self.assertRaises(TypeError):
            mod.update(5)
        with self.assertRaises(TypeError):
            mod.update([1])
        with self.assertRaises(TypeError):
            mod.update({}, {})
        # Items stored before a failure stay stored.
        with self.assertRaises(ValueError):
            mod.update([("f", 6), ("g",)])
        self.assertEqual(mod["f"], 6)

        class KeysRaises:
            @property
            def keys(self):
                raise Boom("keys")

        with self.assertRaises(Boom):
            mod.update(KeysRaises())

    def test_or_operators(self):
        mod = module_ns()
        mod.store("a", 1)
        other = module_ns()
        other.store("b", 2)
        self.assertEqual(mod | {"c": 3}, {"a": 1, "c": 3})
        self.assertEqual({"c": 3} | mod, {"c": 3, "a": 1})
        self.assertEqual(mod | other, {"a": 1, "b": 2})
        self.assertIs(type(mod | other), dict)
        with self.assertRaises(TypeError):
            mod | 3
        result = mod
        result |= {"z": 26}
        self.assertIs(result, mod)
        self.assertEqual(mod["z"], 26)
        result |= [("y", 25)]
        self.assertEqual(mod["y"], 25)

    def test_unreplaced_dict_methods_act_on_storage(self):
        mod = module_ns()
        mod.store("a", 1)
        mod.store("__file__", "f.q")
        self.assertEqual(list(dict.keys(mod)), ["__file__"])
        self.assertEqual(mod.popitem(), ("__file__", "f.q"))
        self.assertEqual(mod["__file__"], "f.q")

    def test_get_and_resolve_on_module(self):
        mod = module_ns(bi=1)
        self.assertIsNone(mod.get("bi"))
        self.assertEqual(mod.resolve("bi"), 1)
        self.assertFalse("bi" in mod)
        mod["m"] = 3
        self.assertEqual(mod.get("m"), 3)


class ModuleTest(unittest.TestCase):
    def test_construction(self):
        ns = Namespace("n", None, ["a"])
        m = Module(ns)
        self.assertIsInstance(m, type(sys))
        self.assertIs(m.__dict__, ns)
        self.assertEqual(m.__name__, "n")
        m.__init__("ignored", "args")
        for bad in (3, {}, None):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    Module(bad)
                self.assertEqual(str(cm.exception),
                                 "Module's namespace must be a Namespace, not %r" % (bad,))
        with self.assertRaises(TypeError) as cm:
            Module(ns=ns)
        self.assertEqual(str(cm.exception), "Module takes no named arguments")
        with self.assertRaises(TypeError):
            Module()

    def test_attributes_over_plain_namespace(self):
        ns = Namespace("n", None, ["a", "e"])
        ns.store("a", 1)
        m = Module(ns)
        self.assertEqual(m.a, 1)
        self.assertFalse(ns.raw("a"))  # read through a boxed cell
        m.a = 2
        self.assertEqual(ns.deref("a"), 2)
        for action in (lambda: m.e, lambda: m.zz, lambda: setattr(m, "zz", 1)):
            with self.subTest(action=action):
                with self.assertRaises(AttributeError) as cm:
                    action()
        with self.assertRaises(AttributeError) as cm:
            setattr(m, "zz", 1)
        self.assertEqual(str(cm.exception), "module 'n' has no attribute 'zz'")
        with self.assertRaises(AttributeError) as cm:
            m.e
        self.assertEqual(str(cm.exception), "module 'n' has no attribute 'e'")
        del m.a
        self.assertFalse("a" in ns)
        self.assertEqual(getattr(m, "a", "gone"), "gone")

    def test_attributes_over_module_namespace(self):
        mod = module_ns(bi="builtin")
        m = Module(mod)
        m.x = 1
        self.assertEqual(mod.deref("x"), 1)
        m.__file__ = "f.q"
        self.assertEqual(dict.get(mod, "__file__"), "f.q")
        del m.__file__
        self.assertNotIn("__file__", dict.keys(mod))
        with self.assertRaises(AttributeError):
            m.bi  # builtins are not module attributes
        cell = mod.ref("bi")
        m.bi = "own"
        self.assertEqual(cell.deref(), "own")
        self.assertTrue(mod.bound("bi"))
        self.assertEqual(m.__dir__(), ["x", "bi"])
        self.assertEqual(sorted(dir(m)), ["bi", "x"])

    def test_type_attributes(self):
        m = Module(Namespace("n", None, []))
        self.assertIs(m.__class__, Module)
        self.assertEqual(m.__name__, "n")
        with self.assertRaises(AttributeError) as cm:
            m.__doc__ = "doc"
        self.assertEqual(str(cm.exception), "module 'n' attribute '__doc__' is read-only")
        with self.assertRaises(AttributeError):
            m.__dict__ = {}
        with self.assertRaises(TypeError) as cm:
            getattr(m, StrSub("x"))
        self.assertEqual(str(cm.exception), "attribute name must be a str, not 'x'")
        with self.assertRaises(TypeError):
            setattr(m, StrSub("x"), 1)

    def test_host_generic_attribute_functions(self):
        # The host's generic attribute functions bypass the Module's own; they
        # must neither crash nor touch the namespace.
        ns = Namespace("n", None, ["a"])
        m = Module(ns)
        for setter in (object.__setattr__, types.ModuleType.__setattr__):
            with self.subTest(setter=setter):
                setter(m, "side", 1)
                self.assertEqual(object.__getattribute__(m, "side"), 1)
                object.__delattr__(m, "side")
        self.assertFalse(ns.bound("side"))
        with self.assertRaises(AttributeError):
            m.side
        with self.assertRaises(SystemError):
            types.ModuleType.__init__(m, "name")
        with self.assertRaises(TypeError):
            types.ModuleType.__dir__(m)
        mod = module_ns()
        types.ModuleType.__init__(Module(mod), "hostname")
        self.assertEqual(dict.get(mod, "__name__"), "hostname")

    def test_collector_module_attributes(self):
        outer = Namespace("o", None, ["c"])
        col = CollectorNamespace("col", outer, ["a"], ["c"])
        m = Module(col)
        m.c = 5  # a closure cell of the collector
        self.assertEqual(outer.deref("c"), 5)
        with self.assertRaises(AttributeError):
            m.a = 1  # a collector local cannot be claimed

    def test_import_machinery(self):
        mod = module_ns()
        mod.store("value", 42)
        mod.store("__name__", "qel_test_module")
        m = Module(mod)
        sys.modules["qel_test_module"] = m
        try:
            from qel_test_module import value
            self.assertEqual(value, 42)
            import qel_test_module
            self.assertIs(qel_test_module, m)
            # The module's name is its namespace's name.
            self.assertEqual(repr(m), "<module 'm'>")
        finally:
            del sys.modules["qel_test_module"]


class CollectorTest(unittest.TestCase):
    def test_cycles_are_collected(self):
        makers = [
            ("plain", lambda: Namespace(None, None, ["a"])),
            ("collector", lambda: CollectorNamespace(None, None, ["a"])),
            ("spec", lambda: NamespaceSpec(None, ["a"], []).get_namespace(None)),
            ("module", lambda: module_ns()),
        ]
        for label, make in makers:
            with self.subTest(label):
                ns = make()
                marker = Marker()
                ref = weakref.ref(marker)
                ns.store("a", (ns, marker))
                del ns, marker
                gc.collect()
                self.assertIsNone(ref())

    def test_module_and_view_cycles_are_collected(self):
        mod = module_ns()
        m = Module(mod)
        marker = Marker()
        ref = weakref.ref(marker)
        m.me = (m, marker)
        ns = Namespace(None, None, ["a"])
        ns.store("a", (ns.refs, marker))
        del mod, m, marker, ns
        gc.collect()
        self.assertIsNone(ref())

    def test_deep_chains_free_without_overflow(self):
        run_python("""
            import qelvani.lib as lib
            ns = None
            for i in range(300000):
                ns = lib.Namespace(None, ns, [])
            del ns
            spec = lib.NamespaceSpec(None, ["a"], [])
            ns = spec.get_namespace(None)
            for i in range(300000):
                inner = spec.get_namespace(None)
                inner.store("a", ns)
                ns = inner
            del ns, inner
            print("ok")
        """)


class ReentrantNameTest(unittest.TestCase):
    """Names whose equality runs host code that drops every other reference
    to the cell being claimed. Each case runs in its own interpreter: a cell
    used after it was freed may crash."""

    def test_promotion_survives_a_rebinding_equality(self):
        # The second builtin-cell lookup of a promotion runs the name's
        # equality, which rebinds the name: the claimed builtin cell then is
        # in no dictionary at all.
        setups = {
            "store": "m.store(Evil('len'), 5)",
            "item assignment": "m[Evil('len')] = 5",
            "global slot": "lib.NamespaceSpec(None, [], [], [Evil('len')]).get_namespace(m)",
        }
        for label, action in setups.items():
            with self.subTest(label):
                proc = run_python("""
                    import qelvani.lib as lib
                    m = lib.ModuleNamespace("m", {"len": len})
                    m.ref("len")
                    calls = []
                    class Evil(str):
                        __hash__ = str.__hash__
                        def __eq__(self, other):
                            calls.append(other)
                            if len(calls) == 2:
                                m.bind("len", lib.Ref("len", 0))
                            return str.__eq__(self, other)
                    %s
                    print(len(calls), m.deref("len"))
                """ % action)
                self.assertEqual(proc.stdout.split(), ["2", "0"])


class LeakTest(LeakCheck, unittest.TestCase):
    def assertNoLeak(self, fn, repeat=10000, slack=50):
        # The host's own free lists (tuples, dicts, exceptions) take a few
        # thousand runs to settle; fill them before measuring.
        for _ in range(3000):
            fn()
        super().assertNoLeak(fn, repeat, slack)

    def test_creation_paths(self):
        mod = module_ns(bi=len)
        mid = Namespace(None, mod, ["c"])
        spec = NamespaceSpec("f", ["a", "b"], ["c"], ["bi", "g"])
        big = NamespaceSpec("big", ["v%d" % i for i in range(200)], [])

        def run():
            ns = spec.get_namespace(mid)
            ns.store("a", [1])
            ns.copy()
            big.get_namespace(None).copy()
            Namespace("n", mid, ["a"], ["c"], ["g"])
            CollectorNamespace(None, None, ["a"]).store("x", 1)
            NamespaceSpec("s", ["a"], ["b"], ["c"])
            repr(spec)

        self.assertNoLeak(run)

    def test_error_paths(self):
        spec_missing = NamespaceSpec(None, [], ["zz"])
        spec_global = NamespaceSpec(None, [], [], ["g"])
        ns = Namespace(None, None, ["a"])

        def run():
            for call in (lambda: spec_missing.get_namespace(None),
                         lambda: spec_global.get_namespace(None),
                         lambda: Namespace(None, None, [StrSub("a")]),
                         lambda: Namespace(3),
                         lambda: NamespaceSpec(3, [], []),
                         lambda: ns.store("zz", 1),
                         lambda: ns["zz"],
                         lambda: ns.ref("zz"),
                         lambda: ns.resolve("zz"),
                         lambda: ModuleNamespace("m", []),
                         lambda: module_ns().update([(1, 2, 3)]),
                         lambda: Module(3)):
                try:
                    call()
                except (TypeError, NameError, KeyError, RuntimeError, ValueError):
                    pass

        self.assertNoLeak(run)

    def test_binding_operations(self):
        mod = module_ns(bi=len)
        outer = Namespace(None, mod, ["c"])

        def run():
            ns = Namespace(None, outer, ["a", "b"], ["c"])
            ns.store("a", object())
            ns.ref("a")
            ns.bind("x", Ref("x", 1))
            ns.items()
            ns.refs.items()
            ns.resolve("bi")
            ns.find("nowhere-%d" % (id(ns) % 7))
            del ns["a"]
            col = CollectorNamespace(None, ns, ["a"])
            col.store("y", 2)
            col.ref("a")
            col.get("c")

        self.assertNoLeak(run)

    def test_module_operations(self):
        def run():
            mod = module_ns(bi=len)
            mod.ref("bi")
            mod.store("bi", 1)
            mod.store("__name__", "n")
            mod.clear("__name__")
            mod.update({"a": 1}, b=2)
            mod |= [("c", 3)]
            mod | {"d": 4}
            mod.copy()
            list(reversed(mod))
            mod.setdefault("e", 5)
            mod.pop("e")
            m = Module(mod)
            m.x = 1
            m.x
            del m.x
            dir(m)
            try:
                m.missing
            except AttributeError:
                pass

        self.assertNoLeak(run)


if __name__ == "__main__":
    unittest.main()
