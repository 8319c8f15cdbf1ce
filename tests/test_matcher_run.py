"""Running matchers: subjects, the engine, runs and externs, the match data
types and the MATCH_CASE opcode."""

import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck, cycle_is_collected


def frozen(nodes, entry=None, slots=(), externs=(), consts=()):
    """A frozen matcher over the node tuples; the entry defaults to the last node."""
    if entry is None:
        entry = len(nodes) - 1
    return ("MATCHER", tuple(slots), tuple(externs), tuple(consts), tuple(nodes), entry)


def matcher(nodes, entry=None, slots=(), externs=(), consts=()):
    return lib.Matcher.from_tuple(frozen(nodes, entry, slots, externs, consts))


def plist(*items, positions=None):
    """A language list of the items; positions[i] is given to cell i."""
    out = lib.nil
    cells = []
    for item in reversed(items):
        out = lib.pair(item, out)
        cells.append(out)
    cells.reverse()
    if positions:
        for cell, pos in zip(cells, positions):
            if pos is not None:
                cell.position = pos
    return out


ANY = ("TEST", "ANY", -1)


def lit(k):
    return ("TEST", "LITERAL", k)


class TestPatternTable(unittest.TestCase):
    # (name, nodes, slots, consts, subject, expected captures or None for no match)
    CASES = [
        ("empty matcher, empty subject", [], (), (), [], {}),
        ("single test needs one element", [ANY], (), (), [1, 2], None),
        ("list with captures",
         [("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1)], ("a", "b"), (), [1, 2],
         {"a": 1, "b": 2}),
        ("literal then capture rest",
         [lit(0), ("REST", 0), ("CAPTURE", 0, 1), ("MATCH", 0, 2)], ("r",), (1,), [1, 2, 3],
         {"r": (2, 3)}),
        ("rest before fixed tail",
         [("REST", 0), ("CAPTURE", 0, 0), ("CAPTURE", 1, -1), ("MATCH", 1, 2)], ("r", "last"), (),
         [1, 2, 3], {"r": (1, 2), "last": 3}),
        ("empty rest", [("REST", 0), ("CAPTURE", 0, 0)], ("r",), (), [], {"r": ()}),
        ("rest min_tail refuses", [("REST", 2)], (), (), [1], None),
        ("alternation of literals",
         [lit(0), lit(1), lit(2), ("ONEOF", 0, 1, 2), ("CAPTURE", 0, 3)], ("x",), ("a", "b", "c"),
         ["b"], {"x": "b"}),
        ("alternation of literals, miss",
         [lit(0), lit(1), ("ONEOF", 0, 1)], (), ("a", "b"), ["z"], None),
        ("repeat leaves room for a literal",
         [ANY, ("REPEAT", 0), lit(0), ("MATCH", 1, 2)], (), (5,), [1, 2, 5], {}),
        ("repeat never gives back",
         [ANY, ("REPEAT", 0), lit(0), lit(1), ("OPTIONAL", 3), ("MATCH", 1, 2, 4)], (), (8, 9),
         [1, 8, 9], None),
        ("repeat min_count", [ANY, ("REPEAT", 0, 3)], (), (), [1, 2], None),
        ("repeat zero times", [ANY, ("REPEAT", 0, 0)], (), (), [], {}),
        ("ordered choice commits",
         [ANY, ANY, ("MATCH", 0, 1), ANY, ("ONEOF", 2, 3), lit(0), ("REST", 0),
          ("MATCH", 4, 5, 6)], (), (3,), [1, 3, 4, 5], None),
        ("choice refused by room rule",
         [ANY, ANY, ("MATCH", 0, 1), ANY, ("ONEOF", 2, 3), lit(0), ("MATCH", 4, 5)], (), (3,),
         [1, 3], {}),
        ("optional absent binds nothing",
         [lit(0), ("CAPTURE", 0, 0), ("OPTIONAL", 1), ANY, ("MATCH", 2, 3)], ("x",), (7,), [1],
         {}),
        ("not lookahead",
         [lit(0), ("NOT", 0), ("CAPTURE", 0, -1), ("MATCH", 1, 2)], ("x",), (1,), [2], {"x": 2}),
        ("not lookahead refuses", [lit(0), ("NOT", 0), ANY, ("MATCH", 1, 2)], (), (1,), [1], None),
        ("same slot twice",
         [("CAPTURE", 0, -1), ("SAME", 0, 0), ("MATCH", 0, 1)], ("x",), (), [4, 4], {"x": 4}),
        ("same slot differs",
         [("CAPTURE", 0, -1), ("SAME", 0, 0), ("MATCH", 0, 1)], ("x",), (), [4, 5], None),
        ("nested sequence",
         [("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1), ("FORM", 2), lit(0),
          ("MATCH", 4, 3)], ("a", "b"), ("k",), ["k", (1, 2)], {"a": 1, "b": 2}),
        ("nested sequence refuses str",
         [ANY, ("REPEAT", 0), ("FORM", 1)], (), (), ["ab"], None),
        ("nested sequence length bound",
         [ANY, ("FORM", 0)], (), (), [[1, 2]], None),
        ("mapping pattern",
         [("CAPTURE", 0, -1), ("MAP_ENTRY_CONST", 0, 0), ("MAP", 1)], ("v",), ("k",),
         [{"k": 1, "z": 2}], {"v": 1}),
        ("mapping missing key",
         [("MAP_ENTRY_CONST", 0, -1), ("MAP", 0)], (), ("k",), [{"j": 1}], None),
        ("mapping of sequence",
         [("CAPTURE", 0, -1), ("REPEAT", 0), ("FORM", 1), ("MAP_ENTRY_CONST", 0, 2), ("MAP", 3)],
         ("x",), ("k",), [{"k": [1, 2, 3]}], {"x": 3}),
        ("repeat capture list of dicts",
         [("CAPTURE", 0, -1), ("REPEAT", 0), ("CAPTURE", 1, 1)], ("x", "xs"), (), [1, 2],
         {"xs": [{"x": 1}, {"x": 2}]}),
        ("repeat capture list of elements",
         [ANY, ("REPEAT", 0), ("CAPTURE", 0, 1)], ("xs",), (), [1, 2], {"xs": [1, 2]}),
        ("group captured as frame",
         [("CAPTURE", 0, -1), ANY, ("GROUP", 0, 1), ("CAPTURE", 1, 2)], ("a", "g"), (), [1, 2],
         {"g": {"a": 1}}),
        ("bare group hides its captures",
         [("CAPTURE", 0, -1), ("GROUP", 0)], ("a",), (), [1], {}),
        ("anonymous capture", [("CAPTURE", -1, -1)], (), (), [1], {}),
    ]

    def test_table(self):
        for name, nodes, slots, consts, subject, expected in self.CASES:
            with self.subTest(name):
                m = matcher(nodes, slots=slots, consts=consts) if nodes else matcher(
                    [], entry=0, slots=slots, consts=consts)
                res = m.match(subject)
                if expected is None:
                    self.assertFalse(res)
                    self.assertEqual(res.captures, {})
                else:
                    self.assertTrue(res, name)
                    self.assertEqual(dict(res.captures), expected)

    def test_gensym_matches_literal_symbol(self):
        a = lib.symbol("a")
        m = matcher([lit(0)], consts=(a,))
        self.assertTrue(m.match([lib.gensym(a, marks=(3, 4))]))
        self.assertFalse(m.match([lib.gensym(lib.symbol("b"), marks=(3,))]))

    def test_type_tests_and_defaults(self):
        m = matcher([("TEST", "TYPE", 0), ("CAPTURE", 0, 0)], slots=("x",), externs=("list",))
        self.assertTrue(m.match([[1]]))
        self.assertFalse(m.match([(1,)]))
        self.assertTrue(m.match([(1,)], list=tuple))
        self.assertTrue(m.match([[1]], other=1))

    def test_str_subject_is_its_characters(self):
        m = matcher([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1)], slots=("a", "b"))
        self.assertEqual(m.match("xy").captures, {"a": "x", "b": "y"})

    def test_snapshot_subject(self):
        seen = []

        class Seq(list):
            pass

        subject = Seq([1, 2])

        def pred(v):
            subject.append(9)
            seen.append(v)
            return True

        m = matcher([("TEST", "PREDICATE", 0), ("REPEAT", 0)], externs=("p",))
        self.assertTrue(m.match(subject, p=pred))
        self.assertEqual(seen, [1, 2])


class Point:
    __match_args__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


class TestClassAndMap(unittest.TestCase):
    def test_class_positional_and_keyword(self):
        nodes = [("CAPTURE", 0, -1), ("FIELD_POS", 0), lit(0), ("FIELD_KW", 2, "y"),
                 ("CLASS", 0, 1, 3)]
        m = matcher(nodes, slots=("x",), externs=("P",), consts=(2,))
        self.assertEqual(m.match([Point(1, 2)], P=Point).captures, {"x": 1})
        self.assertFalse(m.match([Point(1, 3)], P=Point))
        self.assertFalse(m.match([5], P=Point))

    def test_class_missing_attribute_is_a_miss(self):
        m = matcher([ANY, ("FIELD_KW", 0, "z"), ("CLASS", 0, 1)], externs=("P",))
        self.assertFalse(m.match([Point(1, 2)], P=Point))

    def test_match_args_messages(self):
        class NoArgs:
            pass

        class ListArgs:
            __match_args__ = ["x"]

        class Short:
            __match_args__ = ()

        class NotStr:
            __match_args__ = (1,)

        m = matcher([ANY, ("FIELD_POS", 0), ("CLASS", 0, 1)], externs=("P",))
        cases = [
            (NoArgs, "has no __match_args__ but 1 positional field pattern(s) were supplied"),
            (ListArgs, ".__match_args__ must be a tuple (got list)"),
            (Short, ".__match_args__ has 0 entries; cannot satisfy 1 positional field pattern(s)"),
            (NotStr, "__match_args__[0] must be str (got int)"),
        ]
        for cls, message in cases:
            with self.subTest(cls.__name__):
                with self.assertRaises(TypeError) as cm:
                    m.match([cls()], P=cls)
                self.assertIn(message, str(cm.exception))

    def test_map_subclass_get_without_missing(self):
        calls = []

        class D(dict):
            def get(self, key, default=None):
                calls.append(key)
                return dict.get(self, key, default)

            def __missing__(self, key):
                raise AssertionError("not called")

        m = matcher([("MAP_ENTRY_CONST", 0, -1), ("MAP", 0)], consts=("k",))
        self.assertTrue(m.match([D(k=1)]))
        self.assertFalse(m.match([D()]))
        self.assertEqual(calls, ["k", "k"])

    def test_map_extern_key(self):
        m = matcher([("CAPTURE", 0, -1), ("MAP_ENTRY_EXTERN", 0, 0), ("MAP", 1)], slots=("v",),
                    externs=("key",))
        self.assertEqual(m.match([{3: "x"}], key=3).captures, {"v": "x"})

    def test_app_projects_result(self):
        m = matcher([("CAPTURE", 0, -1), ("APP", 0, 0)], slots=("n",), externs=("f",))
        self.assertEqual(m.match(["abc"], f=len).captures, {"n": 3})


class TestPredicates(unittest.TestCase):
    def test_predicate_error_propagates(self):
        def boom(v):
            raise KeyError("inside")

        m = matcher([("TEST", "PREDICATE", 0)], externs=("p",))
        with self.assertRaises(KeyError):
            m.match([1], p=boom)
        n = matcher([("TEST", "PREDICATE", 0), ("NOT", 0), ANY, ("MATCH", 1, 2)], externs=("p",))
        with self.assertRaises(KeyError):
            n.match([1], p=boom)

    def test_predicate_is_compiled_code(self):
        # is_big(v): v > 10, a compiled function called on the demand path
        is_big = function([(O.FAST, 0), (O.CONST, 10), (O.OBJECT_COMPARE,
                           (lib.Compare.GT << 8) | 2), (O.RETURN, 1)], params=("v",))
        m = matcher([("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ("REPEAT", 1)], slots=("x",),
                    externs=("p",))
        self.assertTrue(m.match([11, 12], p=is_big))
        self.assertFalse(m.match([11, 2], p=is_big))


class TestDeep(unittest.TestCase):
    def test_deep_pattern_raises_recursion_error(self):
        nodes = [ANY]
        for i in range(30000):
            nodes.append(("FORM", i))
        m = matcher(nodes)
        subject = [1]
        for _ in range(30000):
            subject = [subject]
        with self.assertRaises(RecursionError):
            m.match(subject)

    def test_long_subject_runs_flat(self):
        m = matcher([("CAPTURE", 0, -1), ("REPEAT", 0)], slots=("x",))
        res = m.match(list(range(100000)))
        self.assertEqual(res.captures["x"], 99999)


class TestLanguageLists(unittest.TestCase):
    def test_top_level_frame_and_datums(self):
        subject = plist(lib.symbol("a"), lib.symbol("b"), positions=[(1, 1), (1, 3)])
        m = matcher([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1)], slots=("x", "y"))
        caps = m.match(subject).captures
        self.assertIsInstance(caps, lib.DatumFrame)
        self.assertIs(caps.source, subject)
        self.assertEqual(caps.position, (1, 1))
        x = caps["x"]
        self.assertIsInstance(x, lib.Datum)
        self.assertIs(x.datum, lib.symbol("a"))
        self.assertEqual((x.position, x.binding), ((1, 1), "x"))
        self.assertEqual(caps["y"].position, (1, 3))
        self.assertIs(type(m.match([1, 2]).captures), dict)

    def test_rest_captures(self):
        subject = plist(1, 2, 3, positions=[(1, 1), (1, 3), (1, 5)])
        whole = matcher([("REST", 0), ("CAPTURE", 0, 0)], slots=("r",)).match(subject)
        r = whole.captures["r"]
        self.assertIs(r.datum, subject)
        self.assertEqual(r.position, (1, 1))
        front = matcher([("REST", 0), ("CAPTURE", 0, 0), ANY, ("MATCH", 1, 2)],
                        slots=("r",)).match(subject).captures["r"]
        self.assertEqual([d.datum for d in front], [1, 2])
        self.assertEqual([d.binding for d in front], ["r", "r"])
        empty = matcher([ANY, ANY, ANY, ("REST", 0), ("CAPTURE", 0, 3), ("MATCH", 0, 1, 2, 4)],
                        slots=("r",)).match(subject).captures["r"]
        self.assertIs(empty.datum, lib.nil)
        self.assertIsNone(empty.position)

    def test_datum_heads_are_peeled(self):
        m = matcher([lit(0)], consts=(5,))
        self.assertTrue(m.match(plist(lib.Datum(5))))
        self.assertTrue(m.match(lib.Datum(plist(5))))

    def test_improper_and_circular_subjects(self):
        m = matcher([ANY])
        with self.assertRaisesRegex(TypeError, r"match subject must be a proper list"):
            m.match(lib.pair(1, 5))
        ring = plist(1, 2)
        lib.make_recursive(ring)
        with self.assertRaisesRegex(ValueError, "FromQelPair requires a non-recursive list"):
            m.match(ring)
        self.assertFalse(matcher([ANY, ("FORM", 0)]).match([lib.pair(1, 5)]))

    def test_group_frame_source(self):
        subject = plist(1, 2, 3, positions=[(2, 1), (2, 3), (2, 5)])
        m = matcher([("CAPTURE", 0, -1), ANY, ("GROUP", 0, 1), ("CAPTURE", 1, 2), ANY,
                     ("MATCH", 3, 4)], slots=("a", "g"))
        g = m.match(subject).captures["g"]
        self.assertIsInstance(g, lib.DatumFrame)
        self.assertEqual(g.source, (1, 2))
        self.assertEqual(g.position, (2, 1))


class TestDataTypes(unittest.TestCase):
    def test_datum(self):
        d = lib.Datum(5)
        self.assertIs(lib.datum, lib.Datum)
        self.assertEqual((d.datum, d.position, d.binding), (5, None, None))
        with self.assertRaises(AttributeError):
            d.car
        with self.assertRaisesRegex(TypeError, "cannot iterate Datum with non-pair datum: 5"):
            iter(d)
        self.assertEqual(repr(lib.Datum(1, (1, 2), "x")),
                         "<qelvani datum 1 position=(1, 2) binding='x'>")
        self.assertNotEqual(lib.Datum(1), lib.Datum(1))
        with self.assertRaises(TypeError):
            type("Sub", (lib.Datum,), {})

    def test_datum_iteration(self):
        lst = plist("a", "b", positions=[(3, 1), None])
        items = list(lib.Datum(lst, (9, 9), "v"))
        self.assertEqual([(i.datum, i.position, i.binding) for i in items],
                         [("a", (3, 1), "v"), ("b", (9, 9), "v")])
        self.assertEqual(len(list(lib.Datum(lib.pair("a", 5)))), 1)
        self.assertEqual(list(lib.Datum(lib.nil)), [])
        self.assertEqual(lib.Datum(lib.pair(1, 2)).car, 1)

    def test_datum_frame_and_result(self):
        f = lib.DatumFrame({"a": 1}, b=2)
        self.assertEqual(dict(f), {"a": 1, "b": 2})
        self.assertIsNone(f.source)
        self.assertEqual(repr(f), "<DatumFrame source=None position=None captures=2>")
        res = matcher([ANY]).match([1])
        self.assertTrue(res.matched is True and bool(res))
        self.assertEqual(repr(res), "<MatchResult matched=True captures=0>")
        miss = matcher([ANY]).match([])
        self.assertEqual(repr(miss), "<MatchResult matched=False captures=0>")
        with self.assertRaises(TypeError):
            lib.MatchResult()


class TestExterns(unittest.TestCase):
    def tearDown(self):
        lib.reset_extern_defaults()

    def test_missing_extern_message(self):
        m = matcher([("TEST", "TYPE", 0)], externs=("nothing_here",))
        with self.assertRaisesRegex(TypeError, r"matcher missing extern binding: 'nothing_here'"):
            m.match([1])

    def test_defaults_changes_apply(self):
        m = matcher([("TEST", "TYPE", 0)], externs=("list",))
        d = lib.get_extern_defaults()
        del d["list"]
        with self.assertRaisesRegex(TypeError, "matcher missing extern binding: 'list'"):
            m.match([[1]])
        fresh = lib.reset_extern_defaults()
        self.assertIsNot(fresh, d)
        d["list"] = tuple
        self.assertTrue(m.match([[1]]))

    def test_match_select(self):
        a = matcher([lit(0)], consts=(1,))
        b = matcher([("CAPTURE", 0, -1)], slots=("x",))
        idx, res = lib.match_select([a, b], [2])
        self.assertEqual((idx, dict(res.captures)), (1, {"x": 2}))
        self.assertEqual(lib.match_select([a], [2]), (-1, None))
        self.assertEqual(lib.match_select([], 5), (-1, None))
        with self.assertRaisesRegex(TypeError, "item 0 is not a Matcher"):
            lib.match_select([1], [2])


# A MATCH_CASE site: subject from a constant, a case at `case`, "no" on a miss.
def case_rows(frozen_m, names=(), extern_rows=(), keep=0, body=None):
    rows = [*extern_rows, (O.MATCH_CASE, ("miss", frozen_m, tuple(names), keep))]
    rows += body or [(O.CONST, "yes"), (O.RETURN, 1)]
    rows += [(O.LABEL, "miss"), (O.RETURN, 1)]
    return rows


class TestMatchCase(unittest.TestCase, LeakCheck):
    def test_binds_fast_slots_and_names(self):
        fm = frozen([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1), ("FORM", 2)],
                    slots=("x", "y"))
        # x has a fast slot, y is a module name stored by name
        top = lib.ModuleNamespace("m", {})
        nspec = spec(local=("x",), glob=("y",))
        ns = nspec.get_namespace(top)
        rows = [(O.CONST, (1, 2))] + case_rows(fm, body=[(O.FAST, 0), (O.RETURN, 1)])
        self.assertEqual(run(rows, nspec, ns), 1)
        self.assertEqual(top.get("y"), 2)
        # another layout of fast names: the cached slot map is rebuilt
        other = spec(local=("q", "x"), glob=("y",))
        ns2 = other.get_namespace(top)
        c = lib.Code(nspec, [(O.CONST, (3, 4))] + [r if r[0] != O.MATCH_CASE else r
                                                  for r in case_rows(fm, body=[(O.CONST, None), (O.RETURN, 1)])])
        drive(lib.Expression(c, ns)())
        drive(lib.Expression(c, ns2)())
        self.assertEqual((ns.get("x"), ns2.get("x"), ns2.get("q")), (3, 3, None))

    def test_miss_leaves_subject_and_variables(self):
        fm = frozen([lit(0), ("CAPTURE", 0, 0)], slots=("x",), consts=(1,))
        nspec = spec(local=("x",))
        ns = namespace(nspec, x="old")
        rows = [(O.CONST, 5)] + case_rows(fm)
        self.assertEqual(run(rows, nspec, ns), 5)
        self.assertEqual(ns.get("x"), "old")

    def test_keep_subject(self):
        fm = frozen([ANY])
        rows = [(O.CONST, 5)] + case_rows(fm, keep=1, body=[(O.RETURN, 1)])
        self.assertEqual(run(rows), 5)

    def test_externs_by_position_name_and_default(self):
        fm = frozen([("TEST", "TYPE", 0), ("TEST", "TYPE", 1), ("ONEOF", 0, 1)],
                    externs=("a", "b"))
        pushed = [(O.CONST, str), (O.CONST, int)]
        for names, subject, want in [(("a", "b"), 3, "yes"), (("b", "a"), 3, "yes"),
                                     (("b", "a"), 3.5, 3.5)]:
            with self.subTest(names=names, subject=subject):
                rows = [(O.CONST, subject)] + case_rows(fm, names, pushed)
                self.assertEqual(run(rows), want)
        dm = frozen([("TEST", "TYPE", 0)], externs=("list",))
        rows = [(O.CONST, [1])] + case_rows(dm)
        code_expr = expression(rows)
        self.assertEqual(drive(code_expr()), "yes")
        lib.get_extern_defaults()["list"] = tuple
        try:
            self.assertEqual(drive(code_expr()), [1])
        finally:
            lib.reset_extern_defaults()

    def test_cycle_through_a_cached_slot_map_is_collected(self):
        # The site caches the slot map of the namespace layout it bound into;
        # a symbol of that layout that keeps the code closes a cycle through
        # the map.
        fm = frozen([("CAPTURE", 0, -1)], slots=("x",))

        class Symbol(str):
            pass

        def make(box):
            x = Symbol("x")
            nspec = spec(local=(x,))
            rows = [(O.CONST, 5)] + case_rows(fm, body=[(O.FAST, 0), (O.RETURN, 1)])
            c = lib.Code(nspec, rows)
            x.back = (c, box)
            self.assertEqual(drive(lib.Expression(c, nspec.get_namespace(None))()), 5)

        self.assertTrue(cycle_is_collected(make))
        self.assertNoLeak(lambda: make(None), repeat=2000)

    def test_underflow_and_errors(self):
        fm = frozen([ANY], externs=("a",))
        rows = [(O.MATCH_CASE, ("miss", fm, ("a",), 0)), (O.LABEL, "miss"), (O.RETURN, 1)]
        with self.assertRaisesRegex(SystemError, "MATCH_CASE stack underflow"):
            run(rows)
        bad = ("MATCHER", (), (), (), ())
        with self.assertRaisesRegex(ValueError, "frozen matcher must be 6-tuple, got 5"):
            run([(O.CONST, 1)] + case_rows(bad))

        def boom(v):
            raise LookupError("pred")

        pm = frozen([("TEST", "PREDICATE", 0)], externs=("p",))
        with self.assertRaises(LookupError):
            run([(O.CONST, 1)] + case_rows(pm, ("p",), [(O.CONST, boom)]))

    def test_root_rejection_skips_the_run(self):
        # a FORM root refuses a str and a set outright; a list runs the engine
        calls = []

        def pred(v):
            calls.append(v)
            return True

        fm = frozen([("TEST", "PREDICATE", 0), ("REPEAT", 0, 0), ("FORM", 1)], externs=("p",))
        for subject, want in [("ab", "ab"), ({1}, {1}), ([1, 2], "yes"), (lib.nil, "yes")]:
            with self.subTest(subject=subject):
                rows = [(O.CONST, subject)] + case_rows(fm, ("p",), [(O.CONST, pred)])
                self.assertEqual(run(rows), want)
        self.assertEqual(calls, [1, 2])

    def test_names_out_of_order_with_extra(self):
        fm = frozen([("TEST", "TYPE", 0), ("TEST", "TYPE", 1), ("MATCH", 0, 1), ("FORM", 2)],
                    externs=("a", "b"))
        pushed = [(O.CONST, 0), (O.CONST, str), (O.CONST, int)]
        rows = [(O.CONST, (1, "x"))] + case_rows(fm, ("z", "b", "a"), pushed)
        self.assertEqual(run(rows), "yes")
        rows = [(O.CONST, ("x", 1))] + case_rows(fm, ("z", "b", "a"), pushed)
        self.assertEqual(run(rows), ("x", 1))

    def test_no_leak(self):
        fm = frozen([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("MATCH", 0, 1), ("FORM", 2)],
                    slots=("x", "y"))
        expr = expression([(O.CONST, (1, 2))] + case_rows(fm), spec(local=("x", "y")))
        self.assertNoLeak(lambda: drive(expr()), repeat=2000)
        m = matcher([("CAPTURE", 0, -1), ("REPEAT", 0), ("CAPTURE", 1, 1)], slots=("x", "xs"))
        subject = plist(1, 2, 3)
        self.assertNoLeak(lambda: m.match(subject), repeat=2000)


if __name__ == "__main__":
    unittest.main()
