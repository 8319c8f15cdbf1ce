"""The matcher's fast paths give exactly what the general paths give: short
exact lists matched in place, chains of one-element children run in one
loop, literal alternations looked up in a set, the vectorcall entry with its
cached default environment, and misses that build no captures."""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, run
from tests.support import LeakCheck
from tests.test_matcher_run import ANY, case_rows, frozen, lit, matcher, plist


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Loose:
    """Equal to everything, and unhashable."""
    __hash__ = None

    def __eq__(self, other):
        return True


CAP3 = [("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("CAPTURE", 2, -1), ("MATCH", 0, 1, 2)]


class TestSubjects(unittest.TestCase):
    def test_exact_and_subclass_subjects_agree(self):
        m = matcher(CAP3, slots=("a", "b", "c"))
        rest = matcher([lit(0), ("REST", 0), ("CAPTURE", 0, 1), ("MATCH", 0, 2)], slots=("r",),
                       consts=(1,))
        nested = matcher([("CAPTURE", 0, -1), ("REST", 0), ("CAPTURE", 1, 1), ("MATCH", 0, 2),
                          ("FORM", 3)], slots=("h", "t"))
        for items in ([1, 2, 3], [1, 2], [], list(range(16)), list(range(17)), [1] + [9] * 40):
            for make in (list, tuple, ListSub, TupleSub):
                subject = make(items)
                with self.subTest(n=len(items), type=make.__name__):
                    want = dict(zip("abc", items)) if len(items) == 3 else None
                    res = m.match(subject)
                    self.assertEqual(dict(res.captures) if res else None, want)
                    res = rest.match(subject)
                    want = {"r": tuple(items[1:])} if items[:1] == [1] else None
                    self.assertEqual(dict(res.captures) if res else None, want)
                    res = nested.match([subject])
                    want = {"h": items[0], "t": tuple(items[1:])} if items else None
                    self.assertEqual(dict(res.captures) if res else None, want)

    def test_exact_list_is_a_snapshot(self):
        # a predicate that empties the subject list sees every original item
        for items in ([1, 2, 3], list(range(30))):
            subject = list(items)
            seen = []

            def pred(v):
                subject.clear()
                seen.append(v)
                return True

            with self.subTest(n=len(items)):
                m = matcher([("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ("REPEAT", 1)],
                            slots=("x",), externs=("p",))
                self.assertEqual(m.match(subject, p=pred).captures, {"x": items[-1]})
                self.assertEqual(seen, items)
                subject = [list(items)]
                inner = subject[0]
                seen.clear()

                def pred2(v):
                    inner.clear()
                    seen.append(v)
                    return True

                f = matcher([("TEST", "PREDICATE", 0), ("REPEAT", 0), ("FORM", 1)], externs=("p",))
                self.assertTrue(f.match(subject, p=pred2))
                self.assertEqual(seen, items)


class TestFlatChains(unittest.TestCase):
    def test_predicates_run_as_the_children_would(self):
        calls = []

        def pred(v):
            calls.append(v)
            return v != "stop"

        nodes = [("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ("CAPTURE", 1, 0), ("MATCH", 1, 2)]
        m = matcher(nodes, slots=("x", "y"), externs=("p",))
        cases = [
            ([1, 2], {"x": 1, "y": 2}, [1, 2]),
            ([1], None, []),                   # too short: no test runs
            ([1, 2, 3], None, [1, 2]),         # too long: both tested, then refused
            (["stop", 2], None, ["stop"]),     # the first refusal ends the chain
        ]
        for subject, want, called in cases:
            with self.subTest(subject=subject):
                calls.clear()
                res = m.match(subject, p=pred)
                self.assertEqual(dict(res.captures) if res else None, want)
                self.assertEqual(calls, called)
        form = matcher(nodes + [("FORM", 3)], slots=("x", "y"), externs=("p",))
        calls.clear()
        self.assertFalse(form.match([[1, 2, 3]], p=pred))
        self.assertEqual(calls, [])  # a FORM refuses a wrong length before any test

    def test_errors_and_room(self):
        def boom(v):
            raise KeyError(v)

        m = matcher([ANY, ("TEST", "PREDICATE", 0), ("MATCH", 0, 1)], externs=("p",))
        with self.assertRaises(KeyError):
            m.match([1, 2], p=boom)
        # the chain leaves room for what follows it in the enclosing chain
        nodes = [("CAPTURE", 0, -1), lit(0), ("MATCH", 0, 1), ANY, ("REPEAT", 3), lit(1),
                 ("MATCH", 4, 2, 5)]
        m = matcher(nodes, slots=("x",), consts=(5, 6))
        self.assertEqual(m.match([0, 0, 7, 5, 6]).captures, {"x": 7})
        self.assertFalse(m.match([7, 5]))
        group = matcher([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("GROUP", 0, 1), ("CAPTURE", 2, 2)],
                        slots=("a", "b", "g"))
        self.assertEqual(group.match([1, 2]).captures, {"g": {"a": 1, "b": 2}})

    def test_pair_list_captures_stay_boxed(self):
        subject = plist(1, 2, 3, positions=[(1, 1), (1, 3), (1, 5)])
        caps = matcher(CAP3, slots=("a", "b", "c")).match(subject).captures
        self.assertEqual([(caps[k].datum, caps[k].position, caps[k].binding) for k in "abc"],
                         [(1, (1, 1), "a"), (2, (1, 3), "b"), (3, (1, 5), "c")])


def alternation(consts, capture=True):
    nodes = [lit(k) for k in range(len(consts))]
    nodes.append(("ONEOF", *range(len(consts))))
    if capture:
        nodes.append(("CAPTURE", 0, len(consts)))
    return matcher(nodes, slots=("w",) if capture else (), consts=consts)


class TestLiteralAlternation(unittest.TestCase):
    def test_lookup_agrees_with_comparison(self):
        a, b = lib.symbol("a"), lib.symbol("b")
        nan = float("nan")
        mixed = ("x", 1, 2.5, None, True, a, lib.keyword("k"), nan)
        m = alternation(mixed)
        cases = [
            ("x", True), ("y", False), (1, True), (1.0, True), (True, True), (0, False),
            (2.5, True), (None, True), (a, True), (b, False), (lib.keyword("k"), True),
            (nan, True), (float("nan"), False), (lib.Datum("x"), True),
            (lib.gensym(a, marks=(3,)), True), (lib.gensym(b, marks=(3,)), False),
            ([1], False), ({"x": 1}, False), (Loose(), True), (b"x", False),
        ]
        for value, hit in cases:
            with self.subTest(value=value):
                res = m.match([value])
                self.assertEqual(bool(res), hit)
                if hit:
                    self.assertIs(res.captures["w"], value)
                else:
                    self.assertEqual(res.captures, {})

    def test_room_and_unplain_alternations(self):
        m = alternation(("a", "b", "c", "d"), capture=False)
        self.assertFalse(m.match([]))
        self.assertFalse(m.match(["a", "b"]))
        seq = matcher([lit(0), lit(1), lit(2), lit(3), ("ONEOF", 0, 1, 2, 3), ("REPEAT", 4)],
                      consts=("a", "b", "c", "d"))
        self.assertTrue(seq.match(["a", "d", "c"]))
        self.assertFalse(seq.match(["a", "e"]))
        # a literal of another type keeps comparing branch by branch
        t = alternation(("a", "b", "c", (1, 2)))
        self.assertEqual(t.match([(1, 2)]).captures, {"w": (1, 2)})
        self.assertTrue(t.match([Loose()]))
        self.assertFalse(t.match([[1, 2]]))

    def test_match_case_alternation(self):
        fm = frozen([lit(k) for k in range(5)] + [("ONEOF", 0, 1, 2, 3, 4)],
                    consts=("a", "b", "c", "d", "e"))
        for subject, want in [("c", "yes"), ("z", "z"), ([1], [1])]:
            with self.subTest(subject=subject):
                self.assertEqual(run([(O.CONST, subject)] + case_rows(fm)), want)


class TestEntry(unittest.TestCase, LeakCheck):
    def tearDown(self):
        lib.reset_extern_defaults()

    def test_argument_errors(self):
        m = matcher([ANY])
        for args, message in [((), r"takes exactly 1 argument \(0 given\)"),
                              (([1], [2]), r"takes exactly 1 argument \(2 given\)")]:
            with self.subTest(n=len(args)):
                with self.assertRaisesRegex(TypeError, message):
                    m.match(*args)

    def test_externs_by_keyword_and_default(self):
        m = matcher([("TEST", "TYPE", 0), ("TEST", "TYPE", 1), ("MATCH", 0, 1)],
                    externs=("int", "str"))
        self.assertTrue(m.match([1, "x"]))
        self.assertTrue(m.match(["x", "y"], int=str))
        self.assertTrue(m.match([1, 2], str=int, other=3))
        self.assertTrue(m.match([1.5, 2.5], **{"str": float, "int": float}))

        class Name(str):
            pass

        self.assertTrue(m.match([b"", 1], **{Name("int"): bytes, "str": int}))
        d = lib.get_extern_defaults()
        d["int"] = float
        self.assertTrue(m.match([1.5, "x"]))
        del d["int"]
        with self.assertRaisesRegex(TypeError, "matcher missing extern binding: 'int'"):
            m.match([1, "x"])
        # the missing extern is reported before the subject is looked at
        with self.assertRaisesRegex(TypeError, "matcher missing extern binding: 'int'"):
            m.match(5)
        self.assertTrue(m.match([1.5, "x"], int=float))
        lib.reset_extern_defaults()
        self.assertTrue(m.match([1, "x"]))

    def test_miss_captures(self):
        res = matcher([lit(0)], consts=(1,)).match([2])
        self.assertEqual(repr(res), "<MatchResult matched=False captures=0>")
        caps = res.captures
        self.assertEqual(caps, {})
        self.assertIs(res.captures, caps)
        caps["k"] = 1
        self.assertEqual(res.captures, {"k": 1})
        self.assertEqual(repr(res), "<MatchResult matched=False captures=1>")
        self.assertEqual(lib.match_select([matcher([lit(0)], consts=(1,))], [2]), (-1, None))

    def test_runs_leave_nothing_behind(self):
        m = matcher(CAP3, slots=("a", "b", "c"))
        alt = alternation(("a", "b", "c", "d", "e"))
        g = matcher([("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ANY, ("MATCH", 1, 2)],
                    slots=("x",), externs=("p",))
        long = list(range(40))
        d = lib.get_extern_defaults()
        d["p"] = bool
        subjects = [
            ("hit", lambda: m.match([1, 2, 3]).captures),
            ("miss", lambda: m.match([1, 2])),
            ("miss, long", lambda: m.match(long)),
            ("miss, tuple", lambda: m.match((1,))),
            ("alternation hit", lambda: alt.match(["c"]).captures),
            ("alternation miss", lambda: alt.match([[1]])),
            ("guard by keyword", lambda: g.match([1, 2], p=bool)),
            ("guard by default", lambda: g.match([0, 2])),
        ]
        for name, fn in subjects:
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=3000)
        del d["p"]

        def missing():
            try:
                g.match([1, 2])
            except TypeError:
                pass

        self.assertNoLeak(missing, repeat=3000)
        before = sys.getrefcount(long)
        for _ in range(100):
            m.match(long)
        self.assertEqual(sys.getrefcount(long), before)

    def test_matcher_as_its_own_default_is_collected(self):
        # the cached default environment holds the matcher: a cycle the
        # collector must be able to break
        d = lib.get_extern_defaults()

        def cycle():
            m = matcher([("MAP_ENTRY_EXTERN", 0, -1), ("MAP", 0)], externs=("selfkey",))
            d["selfkey"] = m
            self.assertTrue(m.match([{m: 1}]))
            del d["selfkey"]

        self.assertNoLeak(cycle, repeat=500)


if __name__ == "__main__":
    unittest.main()
