"""Building matchers from their frozen form: node kinds, index checks,
structural validation, malformed tuples, and the Matcher type's face."""

import random
import sys
import unittest

from qelvani import lib
from tests.support import LeakCheck

Matcher = lib.Matcher
NO = -1


def frozen(nodes, entry=None, slots=(), externs=(), consts=()):
    """A frozen matcher tuple; the entry defaults to the last node."""
    if entry is None:
        entry = len(nodes) - 1 if nodes else 0
    return ("MATCHER", tuple(slots), tuple(externs), tuple(consts), tuple(nodes), entry)


def thaw(nodes, **kw):
    return Matcher.from_tuple(frozen(nodes, **kw))


class NodeKindsTest(unittest.TestCase):
    def test_every_node_kind_thaws(self):
        nodes = [
            ("TEST", "ANY", -1),                 # 0
            ("TEST", "LITERAL", 0),              # 1
            ("TEST", "TYPE", 0),                 # 2
            ("TEST", 3, 1),                      # 3 predicate
            ("CAPTURE", 0, 1),                   # 4
            ("CAPTURE", -1, -1),                 # 5
            ("MATCH", 0),                        # 6
            ("FORM", 6),                         # 7
            ("GROUP", 4),                        # 8
            ("ONEOF", 2, 3),                     # 9
            ("REPEAT", 5),                       # 10
            ("OPTIONAL", 7),                     # 11
            ("NOT", 1),                          # 12
            ("SAME", 0, 0),                      # 13
            ("APP", 1, -1),                      # 14
            ("MAP_ENTRY_CONST", 0, -1),          # 15
            ("MAP_ENTRY_EXTERN", 1, 0),          # 16
            ("MAP", 15, 16),                     # 17
            ("FIELD_POS", 0),                    # 18
            ("FIELD_KW", -1, "y"),               # 19
            ("CLASS", 0, 18, 19),                # 20
            ("REST", 0),                         # 21
            ("MATCH", 8, 9, 10, 11, 12, 13, 14, 17, 20, 21),  # 22
        ]
        m = thaw(nodes, slots=("x",), externs=("int", "p"), consts=(5,))
        self.assertEqual(m.node_count, len(nodes))
        self.assertEqual(m.entry, 22)
        self.assertEqual(m.slots, ("x",))
        self.assertEqual(m.externs, ("int", "p"))
        # The keyword field's name became a new const.
        self.assertEqual(m.consts, (5, "y"))
        self.assertEqual(repr(m), "<Matcher nodes=23 slots=1 externs=2 consts=2 entry=22>")

    def test_empty_matcher_any_entry(self):
        for entry in (0, 7, 0xFFFFFFFE):
            with self.subTest(entry=entry):
                m = Matcher.from_tuple(("MATCHER", (), (), (), (), entry))
                self.assertEqual((m.node_count, m.entry), (0, entry))

    def test_test_kind_spellings(self):
        for kind in ("TYPE", 2):
            m = thaw([("TEST", kind, 0)], externs=("int",))
            self.assertEqual(m.node_count, 1)

    def test_field_kw_names_share_consts(self):
        cases = [
            ((), ("x",)),           # two FIELD_KW share one new const
            (("x",), ("x",)),       # an existing str const is reused
            ((1, "x"), (1, "x")),
            ((b"x",), (b"x", "x")),  # a non-str const never matches
        ]
        for consts, expected in cases:
            with self.subTest(consts=consts):
                m = thaw([("FIELD_KW", -1, "x"), ("FIELD_KW", -1, "x"), ("CLASS", 0, 0, 1)],
                         externs=("C",), consts=consts)
                self.assertEqual(m.consts, expected)

    def test_tuple_subclasses_accepted(self):
        class T(tuple):
            pass
        m = Matcher.from_tuple(T(("MATCHER", T(), T(), T(), T((T(("TEST", "ANY", -1)),)), 0)))
        self.assertIs(type(m), Matcher)
        self.assertEqual(m.node_count, 1)

    def test_shared_subnode_and_large_graph(self):
        # One node as the subnode of two captures is fine.
        m = thaw([("TEST", "ANY", -1), ("CAPTURE", 0, 0), ("CAPTURE", 1, 0), ("MATCH", 1, 2)],
                 slots=("a", "b"))
        self.assertEqual(m.node_count, 4)
        # A long ONEOF of literals and a deep chain thaw in reasonable time.
        n = 1000
        nodes = [("TEST", "LITERAL", i) for i in range(n)] + [("ONEOF",) + tuple(range(n))]
        m = thaw(nodes, consts=tuple(range(n)))
        self.assertEqual(m.node_count, n + 1)


class ThawErrorsTest(unittest.TestCase):
    def check(self, exc, message, t):
        with self.assertRaises(exc) as cm:
            Matcher.from_tuple(t)
        self.assertEqual(str(cm.exception), message)

    def test_outer_tuple(self):
        cases = [
            (TypeError, "frozen matcher must be a tuple", ["MATCHER", (), (), (), (), 0]),
            (ValueError, "frozen matcher must be 6-tuple, got 5", ("MATCHER", (), (), (), ())),
            (ValueError, "frozen matcher must start with 'MATCHER' tag", ("matcher", (), (), (), (), 0)),
            (ValueError, "frozen matcher must start with 'MATCHER' tag", (1, (), (), (), (), 0)),
            (TypeError, "slots/externs/consts/nodes must be tuples", ("MATCHER", [], (), (), (), 0)),
            (TypeError, "slots/externs/consts/nodes must be tuples", ("MATCHER", (), (), (), [], 0)),
            (TypeError, "entry must be int", ("MATCHER", (), (), (), (), 0.0)),
            (TypeError, "slot name must be str", ("MATCHER", (1,), (), (), (), 0)),
            (TypeError, "extern name must be str", ("MATCHER", (), (b"x",), (), (), 0)),
            (ValueError, "entry index out of range: -1", ("MATCHER", (), (), (), (), -1)),
            (ValueError, "entry index out of range: 4294967295", ("MATCHER", (), (), (), (), 0xFFFFFFFF)),
            (ValueError, "matcher entry index 1 out of range (node_count=1)",
             frozen([("TEST", "ANY", -1)], entry=1)),
        ]
        for exc, message, t in cases:
            with self.subTest(message=message, t=t):
                self.check(exc, message, t)
        with self.assertRaises(OverflowError):
            Matcher.from_tuple(("MATCHER", (), (), (), (), 1 << 70))

    def test_node_tuples(self):
        cases = [
            (TypeError, "frozen node must be a non-empty tuple", [()]),
            (TypeError, "frozen node must be a non-empty tuple", [["TEST", "ANY", -1]]),
            (TypeError, "node kind tag must be str", [(1, 2)]),
            (ValueError, "unknown frozen node tag: 'test'", [("test", "ANY", -1)]),
            (ValueError, "TEST node tuple must be 3-tuple, got 2", [("TEST", "ANY")]),
            (ValueError, "CAPTURE node tuple must be 3-tuple (kind, slot, subnode), got 2", [("CAPTURE", -1)]),
            (ValueError, "FORM node tuple must be 2-tuple, got 1", [("FORM",)]),
            (ValueError, "APP node tuple must be 3-tuple, got 2", [("APP", 0)]),
            (ValueError, "MAP_ENTRY node tuple must be 3-tuple, got 4", [("MAP_ENTRY_CONST", 0, -1, 1)]),
            (ValueError, "MAP_ENTRY node tuple must be 3-tuple, got 1", [("MAP_ENTRY_EXTERN",)]),
            (ValueError, "REPEAT node tuple must be 2- or 3-tuple, got 4", [("REPEAT", 0, 1, 2)]),
            (ValueError, "OPTIONAL node tuple must be 2-tuple, got 3", [("OPTIONAL", 0, 0)]),
            (ValueError, "REST node tuple must be (REST, min_tail), got 1", [("REST",)]),
            (ValueError, "NOT node tuple must be 2-tuple, got 1", [("NOT",)]),
            (ValueError, "SAME node tuple must be 3-tuple, got 2", [("SAME", 0)]),
            (ValueError, "CLASS node tuple must have at least 2 entries, got 1", [("CLASS",)]),
            (ValueError, "FIELD_POS node tuple must be 2-tuple, got 1", [("FIELD_POS",)]),
            (ValueError, "FIELD_KW node tuple must be 3-tuple, got 2", [("FIELD_KW", -1)]),
            (ValueError, "test_kind out of range: 4", [("TEST", 4, 0)]),
            (ValueError, "test_kind out of range: -1", [("TEST", -1, 0)]),
            (ValueError, "unknown test_kind: 'type'", [("TEST", "type", 0)]),
            (TypeError, "test_kind must be str or int", [("TEST", 2.0, 0)]),
            (TypeError, "TEST.ref_index must be an int, got str", [("TEST", "ANY", "0")]),
            (ValueError, "CAPTURE.slot index out of range: -2", [("CAPTURE", -2, -1)]),
            (ValueError, "CAPTURE.subnode index out of range: 4294967295", [("CAPTURE", -1, 0xFFFFFFFF)]),
            (ValueError, "REST.min_tail out of range", [("REST", 0xFFFFFFFF)]),
            (TypeError, "REPEAT.min_count must be an int, got NoneType",
             [("TEST", "ANY", -1), ("REPEAT", 0, None)]),
            (TypeError, "FIELD_KW attr name must be str (got int)", [("FIELD_KW", -1, 5)]),
            (ValueError, "MATCH child index out of range: -3", [("MATCH", -3)]),
            (ValueError, "AppendMatch child index may not be NO_INDEX", [("MATCH", -1)]),
            (ValueError, "AppendGroup forward reference: child=0 (current count=0)", [("GROUP", 0)]),
            (ValueError, "AppendOneof repeats child index 0", [("TEST", "ANY", -1), ("ONEOF", 0, 0)]),
            (ValueError, "AppendMatch child 0 already participates in another chain",
             [("TEST", "ANY", -1), ("MATCH", 0), ("MATCH", 0)]),
            (ValueError, "AppendClass child 0 is not a FIELD node", [("TEST", "ANY", -1), ("CLASS", 0, 0)]),
            (ValueError, "AppendClass field index may not be NO_INDEX", [("CLASS", 0, -1)]),
            (ValueError, "AppendClass forward reference: field=3 (current count=0)", [("CLASS", 0, 3)]),
            (ValueError, "AppendMap child 0 is not a MAP_ENTRY node", [("TEST", "ANY", -1), ("MAP", 0)]),
            (ValueError, "AppendMap forward reference: entry=0 (current count=0)", [("MAP", 0)]),
            (ValueError, "AppendMap repeats entry index 0", [("MAP_ENTRY_CONST", 0, -1), ("MAP", 0, 0)]),
            (ValueError, "AppendMapEntry requires a key_ref index", [("MAP_ENTRY_CONST", -1, -1)]),
            (ValueError, "matcher node forward reference: capture.subnode=0 (current count=0)",
             [("CAPTURE", -1, 0)]),
            (ValueError, "matcher node forward reference: map_entry.subnode=5 (current count=0)",
             [("MAP_ENTRY_CONST", 0, 5)]),
            (ValueError, "matcher node forward reference: field.subnode=0 (current count=0)",
             [("FIELD_POS", 0)]),
        ]
        for exc, message, nodes in cases:
            with self.subTest(message=message):
                self.check(exc, message, frozen(nodes, consts=(0,) if "MAP_ENTRY_CONST" in str(nodes) else ()))
        with self.assertRaises(OverflowError):
            thaw([("REST", -1)])
        with self.assertRaises(OverflowError):
            thaw([("CAPTURE", 1 << 70, -1)])

    def test_index_checks(self):
        cases = [
            ("TEST type/predicate ref_index 0 out of range (externs size=0) at node 0", [("TEST", "TYPE", 0)]),
            ("TEST type/predicate ref_index 1 out of range (externs size=0) at node 0",
             [("TEST", "PREDICATE", 1)]),
            ("TEST_LITERAL ref_index 0 out of range (consts size=0) at node 0", [("TEST", "LITERAL", 0)]),
            ("CAPTURE slot 0 out of range (slots size=0) at node 0", [("CAPTURE", 0, -1)]),
            ("CLASS type_extern 0 out of range (externs size=0) at node 0", [("CLASS", 0)]),
            ("CLASS type_extern 4294967295 out of range (externs size=0) at node 0", [("CLASS", -1)]),
            ("SAME slot 4294967295 out of range (slots size=0) at node 0", [("SAME", -1, 0)]),
            ("APP fn_extern 0 out of range (externs size=0) at node 0", [("APP", 0, -1)]),
            ("MAP_ENTRY extern key_ref 0 out of range (externs size=0) at node 0",
             [("MAP_ENTRY_EXTERN", 0, -1), ("MAP", 0)]),
            ("MAP_ENTRY const key_ref 2 out of range (consts size=0) at node 0",
             [("MAP_ENTRY_CONST", 2, -1), ("MAP", 0)]),
        ]
        for message, nodes in cases:
            with self.subTest(message=message):
                self.check(ValueError, message, frozen(nodes))
        # Slot NO_INDEX is fine for CAPTURE.
        self.assertEqual(thaw([("CAPTURE", -1, -1)]).node_count, 1)


class ValidationTest(unittest.TestCase):
    def check(self, message, nodes, **kw):
        with self.assertRaises(ValueError) as cm:
            thaw(nodes, **kw)
        self.assertEqual(str(cm.exception), message)

    def test_refused(self):
        A = ("TEST", "ANY", -1)
        cases = [
            ("FORM at node 0 has no subnode", [("FORM", -1)]),
            ("REPEAT at node 0 has no subnode", [("REPEAT", -1)]),
            ("REPEAT subnode at node 2 must consume at least one element (min_width=0)",
             [A, ("OPTIONAL", 0), ("REPEAT", 1)]),
            ("REPEAT subnode at node 1 must consume at least one element (min_width=0)",
             [("REST", 0), ("REPEAT", 0)]),
            ("OPTIONAL at node 0 has no subnode", [("OPTIONAL", -1)]),
            ("NOT at node 0 has no subnode", [("NOT", -1)]),
            ("NOT at node 3 contains a CAPTURE in its subtree",
             [A, ("CAPTURE", -1, -1), ("MATCH", 0, 1), ("NOT", 2)]),
            ("NOT at node 2 contains a CAPTURE in its subtree",
             [("CAPTURE", -1, -1), ("ONEOF", 0), ("NOT", 1)]),
            ("branch at node 3 has 2 REST nodes (max 1 per branch)", [("REST", 0), A, ("REST", 0),
                                                                        ("MATCH", 0, 1, 2)]),
            ("branch at node 3 has non-deterministic chunk after REST (chunk 1: min=1 max=4294967295)",
             [("REST", 0), A, ("REPEAT", 1), ("MATCH", 0, 2)]),
            ("branch at node 3 has non-deterministic chunk after REST (chunk 1: min=0 max=1)",
             [("REST", 0), A, ("OPTIONAL", 1), ("MATCH", 0, 2)]),
            ("FIELD at node 0 is not referenced by any CLASS", [("FIELD_POS", -1), ("MATCH", 0)]),
            ("CLASS at node 3 has positional FIELD 2 after a keyword FIELD",
             [("FIELD_KW", -1, "a"), A, ("FIELD_POS", 1), ("CLASS", 0, 0, 2)]),
            ("FIELD at node 3 subnode must have width exactly 1 (got min=2 max=2)",
             [A, ("TEST", "ANY", -1), ("MATCH", 0, 1), ("FIELD_POS", 2), ("CLASS", 0, 3)]),
            ("unknown node kind during branch chunk collection: 15",
             [("MAP_ENTRY_CONST", 0, -1), ("CAPTURE", -1, 0)]),
            # Nested MATCHes stay on the FORM's own branch.
            ("branch at node 4 has 2 REST nodes (max 1 per branch)",
             [("REST", 0), ("MATCH", 0), ("REST", 0), ("MATCH", 2), ("MATCH", 1, 3), ("FORM", 4)]),
        ]
        for message, nodes in cases:
            with self.subTest(message=message):
                self.check(message, nodes, externs=("C",), consts=("k",))

    def test_accepted(self):
        A = ("TEST", "ANY", -1)
        cases = [
            [("REST", 0), A, A, ("MATCH", 0, 1, 2)],
            [("REST", 0), ("OPTIONAL", 0), A, ("MATCH", 1, 2)],       # OPTIONAL of REST counts once
            [A, ("OPTIONAL", 0), ("REST", 0), ("MATCH", 1, 2)],       # OPTIONAL before the REST
            [("REST", 0), ("MATCH", 0), ("FORM", 1), ("REST", 0), ("MATCH", 3, 2)],  # REST inside FORM
            [A, ("CAPTURE", 0, 0), ("FIELD_POS", 1), ("CLASS", 0, 2), ("NOT", 3)],  # capture in CLASS under NOT
            [("REST", 0), ("ONEOF", 0), A, ("MATCH", 2, 1)],
            [("MATCH",)],
        ]
        for nodes in cases:
            with self.subTest(nodes=nodes):
                self.assertEqual(thaw(nodes, slots=("x",), externs=("C",)).node_count, len(nodes))

    def test_field_entry(self):
        # A FIELD as the entry: unreferenced comes first; referenced fails as a spine node.
        self.check("FIELD at node 0 is not referenced by any CLASS", [("FIELD_POS", -1)])
        self.check("FIELD at node 0 may not appear on a spine branch",
                   [("FIELD_POS", -1), ("CLASS", 0, 0)], entry=0, externs=("C",))

    def test_deep_and_shared_graphs_are_bounded(self):
        # A chain of captures deeper than the recursion limit fails cleanly.
        n = 200000
        nodes = [("TEST", "ANY", -1)] + [("CAPTURE", -1, i) for i in range(n)]
        with self.assertRaises(RecursionError):
            thaw(nodes)
        # Subnodes shared at every level would expand exponentially.
        nodes = [("TEST", "ANY", -1)]
        for _ in range(60):
            k = len(nodes) - 1
            nodes += [("CAPTURE", -1, k), ("CAPTURE", -1, k)]
            nodes.append(("MATCH", len(nodes) - 2, len(nodes) - 1))
        with self.assertRaises(ValueError):
            thaw(nodes)


class FuzzTest(unittest.TestCase):
    SEED_TUPLE = frozen(
        [("TEST", "ANY", -1), ("TEST", "LITERAL", 0), ("CAPTURE", 0, 1), ("REPEAT", 0, 1),
         ("FIELD_POS", 0), ("FIELD_KW", 0, "y"), ("CLASS", 0, 4, 5), ("MAP_ENTRY_CONST", 0, 2),
         ("MAP", 7), ("FORM", 3), ("ONEOF", 8, 9), ("OPTIONAL", 0), ("SAME", 0, 1), ("APP", 0, -1),
         ("NOT", 1), ("REST", 0), ("GROUP", 12, 13, 14, 15), ("MATCH", 6, 10, 11, 16)],
        slots=("x",), externs=("C",), consts=(5,))

    VALUES = [-2, -1, 0, 1, 2, 3, 5, 17, 0xFFFFFFFE, 0xFFFFFFFF, 1 << 40, None, "ANY", "x", 1.5, (), (0,),
              "MATCH", "TEST", True]

    def mutate(self, rnd, t):
        if isinstance(t, tuple) and t and rnd.random() < 0.7:
            lst = list(t)
            i = rnd.randrange(len(lst))
            op = rnd.random()
            if op < 0.5:
                lst[i] = self.mutate(rnd, lst[i])
            elif op < 0.65:
                del lst[i]
            elif op < 0.8:
                lst.insert(i, rnd.choice(self.VALUES))
            else:
                lst[i] = rnd.choice(self.VALUES)
            return tuple(lst)
        return rnd.choice(self.VALUES)

    def test_mutated_tuples_never_crash(self):
        self.assertEqual(Matcher.from_tuple(self.SEED_TUPLE).node_count, 18)
        rnd = random.Random(1234)
        outcomes = set()
        for _ in range(3000):
            t = self.SEED_TUPLE
            for _ in range(rnd.randrange(1, 4)):
                t = self.mutate(rnd, t)
            try:
                m = Matcher.from_tuple(t)
            except (TypeError, ValueError, OverflowError, RecursionError) as e:
                outcomes.add(type(e).__name__)
            else:
                repr(m)
                outcomes.add("ok")
        self.assertIn("ok", outcomes)
        self.assertIn("ValueError", outcomes)


class MatcherTypeTest(LeakCheck, unittest.TestCase):
    def test_no_constructor_no_subclass(self):
        with self.assertRaises(TypeError):
            Matcher()
        with self.assertRaises(TypeError):
            class Sub(Matcher):
                pass

    def test_attributes_read_only(self):
        m = thaw([("TEST", "ANY", -1)], slots=("a",))
        for name in ("slots", "externs", "consts", "node_count", "entry"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(m, name, 1)

    def test_from_tuple_on_instance_and_args(self):
        m = thaw([("TEST", "ANY", -1)])
        self.assertIs(type(m.from_tuple(frozen([]))), Matcher)
        with self.assertRaises(TypeError):
            Matcher.from_tuple()
        with self.assertRaises(TypeError):
            Matcher.from_tuple(frozen([]), 1)

    def test_missing_externs(self):
        m = thaw([("TEST", "TYPE", 0), ("TEST", "TYPE", 1), ("MATCH", 0, 1)], externs=("list", "nodefault"))
        self.assertEqual(m.missing_externs(), ("list", "nodefault"))
        self.assertEqual(m.missing_externs({"list": 1}), ("nodefault",))
        self.assertEqual(m.missing_externs(None, False), ("list", "nodefault"))
        with self.assertRaises(TypeError) as cm:
            m.missing_externs(5)
        self.assertEqual(str(cm.exception), "provided must be None or a mapping")

        class Bad(dict):
            def __getitem__(self, k):
                raise RuntimeError("boom")
        with self.assertRaises(RuntimeError):
            m.missing_externs(Bad())
        self.assertEqual(m.missing_externs(exclude_defaults=True), ("nodefault",))
        self.assertEqual(m.missing_externs(None, True), ("nodefault",))

    def test_thaw_does_not_leak(self):
        t = FuzzTest.SEED_TUPLE
        bad = frozen([("REST", 0), ("REST", 0), ("MATCH", 0, 1)])

        def run():
            Matcher.from_tuple(t)
            try:
                Matcher.from_tuple(bad)
            except ValueError:
                pass
        self.assertNoLeak(run, repeat=2000)

    def test_gc_cycle_through_consts(self):
        import gc
        box = []
        m = thaw([("TEST", "LITERAL", 0)], consts=(box,))
        box.append(m)
        del m, box
        gc.collect()


class MatchEntryPointsTest(LeakCheck, unittest.TestCase):
    """Matcher.match, match_select and the extern defaults as seen from Python."""

    def setUp(self):
        lib.reset_extern_defaults()
        self.addCleanup(lib.reset_extern_defaults)
        # (list-typed element captured as x, then anything)
        self.m = thaw([("TEST", "TYPE", 0), ("CAPTURE", 0, 0), ("REST", 0), ("MATCH", 1, 2)],
                      slots=("x",), externs=("list",))

    def test_match_externs_by_keyword_and_default(self):
        m = self.m
        r = m.match([[1], 2])
        self.assertTrue(r.matched)
        self.assertEqual(r.captures, {"x": [1]})
        self.assertFalse(m.match([(1,), 2]))
        self.assertEqual(m.match([(1,), 2], list=tuple).captures, {"x": (1,)})
        self.assertTrue(m.match([[1]], other=1))
        with self.assertRaises(TypeError):
            m.match()
        with self.assertRaises(TypeError):
            m.match([1], [2])

    def test_missing_default_raises_naming_it(self):
        del lib.get_extern_defaults()["list"]
        with self.assertRaises(TypeError) as cm:
            self.m.match([[1]])
        self.assertEqual(str(cm.exception), "matcher missing extern binding: 'list'")
        self.assertEqual(self.m.missing_externs(exclude_defaults=True), ("list",))

    def test_reset_defaults_detaches_old_dict(self):
        old = lib.get_extern_defaults()
        self.assertIs(lib.get_extern_defaults(), old)
        self.assertEqual(list(old), ["pair", "symbol", "keyword", "int", "str", "tuple", "list"])
        new = lib.reset_extern_defaults()
        self.assertIsNot(new, old)
        self.assertIs(lib.get_extern_defaults(), new)
        old["list"] = tuple
        self.assertTrue(self.m.match([[1]]))
        new["list"] = tuple
        self.assertFalse(self.m.match([[1]]))

    def test_match_select(self):
        lit = [thaw([("TEST", "LITERAL", 0)], consts=(k,)) for k in range(4)]
        self.assertEqual(lib.match_select([], object()), (-1, None))
        self.assertEqual(lib.match_select(lit, [7]), (-1, None))
        index, result = lib.match_select(lit, [2])
        self.assertEqual(index, 2)
        self.assertTrue(result.matched)
        index, result = lib.match_select((lit[0], self.m), [(5,)], list=tuple)
        self.assertEqual((index, result.captures), (1, {"x": (5,)}))
        with self.assertRaises(TypeError):
            lib.match_select([lit[0], 5], [9])
        with self.assertRaises(TypeError):
            lib.match_select(lit)

    def test_runs_do_not_leak(self):
        m = self.m
        lit = [thaw([("TEST", "LITERAL", 0)], consts=(k,)) for k in range(4)]

        def run():
            m.match([[1], 2, 3])
            m.match([(1,)])
            lib.match_select(lit, [3])
            m.missing_externs({"list": 1}, True)
        self.assertNoLeak(run, repeat=3000)


if __name__ == "__main__":
    unittest.main()
