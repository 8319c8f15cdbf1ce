"""Match results built cheaply stay exact: capture dicts copied from a
matcher's names, results the collector tracks only when they may be part of
a cycle, and Matcher.match's shortcuts (a literal alternation over one item,
a matcher without externs) agree with the general run."""

import gc
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, Mortal, run_python
from tests.test_matcher_fast import ListSub, Loose, alternation
from tests.test_matcher_run import ANY, lit, matcher


def captures_of(slots):
    """A flat chain binding each slot in turn."""
    n = len(slots)
    nodes = [("CAPTURE", i, -1) for i in range(n)] + [("MATCH", *range(n))]
    return matcher(nodes, slots=slots)


class Name(str):
    pass


class TestCaptureDicts(unittest.TestCase):
    def test_names_and_values(self):
        cases = [
            (("a", "b", "c"), [1, "x", None]),
            (("only",), [[1, 2]]),
            (tuple("abcdefgh"), list(range(8))),                 # eight slots
            (tuple("abcdefghijk"), list(range(11))),             # more than a result holds
            (("a", "a"), [1, 2]),                                # a repeated name
            ((Name("a"), "b"), [1, 2]),                          # a str subclass name
        ]
        for slots, values in cases:
            with self.subTest(slots=slots):
                m = captures_of(slots)
                want = {}
                for k, v in zip(slots, values):
                    want[k] = v
                for subject in (list(values), tuple(values)):
                    caps = m.match(subject).captures
                    self.assertEqual(type(caps), dict)
                    self.assertEqual(list(caps.items()), list(want.items()))
                    for k, v in zip(slots, values):
                        if want[k] is v:
                            self.assertIs(caps[k], v)

    def test_unbound_slot_is_absent(self):
        # the optional capture binds nothing when its element is missing
        m = matcher([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("OPTIONAL", 1), ("MATCH", 0, 2)],
                    slots=("a", "b"))
        self.assertEqual(list(m.match([1]).captures.items()), [("a", 1)])
        self.assertEqual(list(m.match([1, 2]).captures.items()), [("a", 1), ("b", 2)])

    def test_dicts_are_independent(self):
        m = captures_of(("a", "b"))
        first = m.match([1, 2]).captures
        first["a"] = "changed"
        first["new"] = 0
        del first["b"]
        second = m.match([3, 4]).captures
        self.assertEqual(second, {"a": 3, "b": 4})
        self.assertIsNot(first, second)
        self.assertEqual(m.match([5, 6]).captures, {"a": 5, "b": 6})
        self.assertEqual(first, {"a": "changed", "new": 0})

    def test_tracking_follows_the_values(self):
        m = captures_of(("a", "b"))
        for values in ([1, "x"], [1, []], [(1, 2), 3], [({},), 3], [{}, 3], [1.5, None]):
            with self.subTest(values=values):
                caps = m.match(values).captures
                self.assertEqual(gc.is_tracked(caps), gc.is_tracked(dict(zip("ab", values))))


class TestResultAttributes(unittest.TestCase):
    def test_names_by_any_spelling(self):
        m = captures_of(("a",))
        res = m.match([1])
        built = "".join(["capt", "ures"])           # equal, not the interned name
        self.assertIsNot(built, "captures")
        self.assertIs(getattr(res, built), res.captures)
        self.assertIs(getattr(res, "captures"), res.captures)
        self.assertIs(res.matched, True)
        self.assertIs(m.match([]).matched, False)
        self.assertEqual(res.__class__.__name__, "MatchResult")
        with self.assertRaisesRegex(AttributeError, "has no attribute 'capture'"):
            res.capture
        with self.assertRaises(AttributeError):
            res.captures = {}
        with self.assertRaises(TypeError):
            getattr(res, 5)


class TestResultTracking(unittest.TestCase):
    def test_results_of_plain_values_are_untracked(self):
        m = captures_of(("a", "b"))
        self.assertFalse(gc.is_tracked(m.match([1, "x"])))
        self.assertFalse(gc.is_tracked(m.match([1])))           # a miss
        self.assertFalse(gc.is_tracked(m.match([(1, 2), None])))
        self.assertFalse(gc.is_tracked(m.match([int, 1])))      # a static type
        for values in ([[], 1], [{}, 1], [1, ([],)], [1, lib.Datum(1)]):
            with self.subTest(values=values):
                self.assertTrue(gc.is_tracked(m.match(values)))
        res = m.match([1, 2])
        res.captures
        self.assertTrue(gc.is_tracked(res))
        miss = m.match([1])
        miss.captures
        self.assertTrue(gc.is_tracked(miss))

    def test_cycles_through_results_are_collected(self):
        m = captures_of(("a", "b"))

        def through_value():
            box = [Mortal()]
            res = m.match([box, 1])
            box.append(res)

        def through_dict_captured_empty():
            d = {}
            res = m.match([d, 1])
            d["res"] = res
            d["m"] = Mortal()

        def through_captures():
            res = m.match([1, 2])
            res.captures["res"] = res
            res.captures["m"] = Mortal()

        def through_miss_captures():
            res = m.match([1])
            res.captures["res"] = res
            res.captures["m"] = Mortal()

        def through_a_slot_name():
            # A str-subclass slot name can hold the result through its
            # attributes: the matcher's slots tuple is then the result's names.
            n = Name("a")
            res = captures_of((n, "b")).match([1, 2])
            n.ref = (res, Mortal())

        for fn in (through_value, through_dict_captured_empty, through_captures,
                   through_miss_captures, through_a_slot_name):
            with self.subTest(fn.__name__):
                gc.collect()
                before = Mortal.deaths
                for _ in range(20):
                    fn()
                gc.collect()
                self.assertEqual(Mortal.deaths - before, 20)


class TestLongChains(unittest.TestCase):
    def test_chains_are_freed_without_exhausting_the_stack(self):
        # each object holds the next; freeing the head frees them all, one
        # inside another, far deeper than the C stack allows without the
        # host's trashcan (a child process, so that a crash fails the test)
        chains = {
            "results, captures unread": ("x = m.match([x])", 300000),
            "results, captures read": ("x = m.match([x]); x.captures", 300000),
            "results, captures kept in a frame":
                ("x = m.match(lib.pair(x, lib.nil)); x.captures", 300000),
            "datums": ("x = lib.Datum(x)", 1000000),
            "datum frames": ("x = lib.DatumFrame(k=x)", 300000),
            "datum iterators": ("x = iter(lib.Datum(lib.nil, position=x))", 300000),
        }
        for name, (step, count) in chains.items():
            with self.subTest(name):
                proc = run_python("""
                    import qelvani.lib as lib
                    from tests.test_matcher_run import matcher
                    m = matcher([("CAPTURE", 0, -1), ("MATCH", 0)], slots=("a",))
                    x = None
                    for _ in range(%d):
                        %s
                    del x
                    print("freed")
                    """ % (count, step), check=False)
                self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "freed"), proc.stderr)


class TestMatchShortcuts(unittest.TestCase, LeakCheck):
    def test_literal_alternation_over_one_item(self):
        m = alternation(("alpha", "beta", 3))
        bare = alternation(("alpha", "beta", 3), capture=False)
        d = lib.Datum("beta")
        loose = Loose()
        cases = [
            (["alpha"], {"w": "alpha"}), (("beta",), {"w": "beta"}), ([3], {"w": 3}),
            ([3.0], {"w": 3.0}), (["gamma"], None), ([d], {"w": d}), (lib.Datum(["alpha"]), {"w": "alpha"}),
            ([loose], {"w": loose}), ([[1]], None), (ListSub(["alpha"]), {"w": "alpha"}),
            (["alpha", "beta"], None), ([], None), ("alpha", None),
        ]
        for subject, want in cases:
            with self.subTest(subject=subject):
                res = m.match(subject)
                self.assertEqual(dict(res.captures) if res else None, want)
                if want:
                    self.assertIs(res.captures["w"], want["w"])
                self.assertEqual(bool(bare.match(subject)), want is not None)
                if want:
                    self.assertEqual(bare.match(subject).captures, {})

    def test_alternation_with_an_extern_reports_it_first(self):
        nodes = [lit(0), lit(1), ("ONEOF", 0, 1), ("CAPTURE", 0, 2), ("TEST", "TYPE", 0),
                 ("ONEOF", 3, 4)]
        m = matcher(nodes, slots=("w",), consts=("a", "b"), externs=("nothing_by_that_name",))
        with self.assertRaisesRegex(TypeError, "matcher missing extern binding"):
            m.match(["a"])
        self.assertEqual(m.match(["a"], nothing_by_that_name=int).captures, {"w": "a"})
        self.assertTrue(m.match([5], nothing_by_that_name=int))

    def test_no_externs_ignores_keywords(self):
        m = captures_of(("a",))
        self.assertEqual(m.match([1], a=2, other=3).captures, {"a": 1})
        self.assertFalse(matcher([ANY, ANY, ("MATCH", 0, 1)]).match([1], x=1))

    def test_shortcuts_leave_nothing_behind(self):
        m = alternation(("alpha", "beta", "gamma"))
        c = captures_of(("a", "b", "c"))
        box = [[]]
        fns = [
            ("alternation hit", lambda: m.match(["beta"]).captures),
            ("alternation hit unread", lambda: m.match(("beta",))),
            ("alternation miss", lambda: m.match(["delta"])),
            ("alternation fallback", lambda: m.match([Loose()]).captures),
            ("dict copy", lambda: c.match([1, "x", None]).captures),
            ("dict copy of a container", lambda: c.match([box, box, 1]).captures),
            ("partial copy", lambda: captures_of(("a", "a")).match([1, 2]).captures),
        ]
        for name, fn in fns:
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=3000)


if __name__ == "__main__":
    unittest.main()
