"""A run that reduces to one chain of one-element children (the entry, or a
FORM at the entry over it) tests and binds the items of an exact list or
tuple in one loop; every other subject goes through the engine. Both give
the same outcome, captures, predicate calls and errors, from Matcher.match
and from MATCH_CASE. Inside the engine, a FORM over such a chain and a
value projected from a mapping or a field read in place. Compiled
predicates run in a demand context the matcher keeps between calls, and a
result builds its captures dict when first read."""

import random
import unittest

import qelvani.lib as lib
from tests.qelasm import LT, O, drive, expression, function, namespace, spec
from tests.support import LeakCheck, cycle_is_collected
from tests.test_matcher_fast import Loose
from tests.test_matcher_run import ANY, case_rows, frozen, lit, matcher, plist


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


def form(nodes, **kw):
    """The frozen matcher of nodes (entry: its last, a MATCH) under a FORM."""
    nodes = list(nodes) + [("FORM", len(nodes) - 1)]
    return frozen(nodes, **kw)


def cap(slot, sub=-1):
    return ("CAPTURE", slot, sub)


PRED = ("TEST", "PREDICATE", 0)

# (name, frozen FORM matcher over a flat chain, the subject items)
PATTERNS = [
    ("three captures", form([cap(0), cap(1), cap(2), ("MATCH", 0, 1, 2)], slots=("a", "b", "c")),
     [[1, 2, 3], [1, 2], [1, 2, 3, 4], []]),
    ("guard on the first", form([PRED, cap(0, 0), cap(1), ("MATCH", 1, 2)], slots=("x", "y"),
                                externs=("p",)),
     [[1, 2], [5, 2], [1], [1, 2, 3]]),
    ("literal then capture", form([lit(0), cap(0), ("MATCH", 0, 1)], slots=("x",), consts=(1,)),
     [[1, 9], [2, 9], [1.0, 9], [True, 9], [1]]),
    ("one slot twice", form([cap(0), ANY, cap(0), ("MATCH", 0, 1, 2)], slots=("x",)),
     [[1, 2, 3], [1, 2]]),
    ("type test and anonymous capture",
     form([("TEST", "TYPE", 0), cap(-1, 0), cap(0), ("MATCH", 1, 2)], slots=("y",),
          externs=("int",)),
     [[1, "a"], ["a", 1], [True, None]]),
    ("nine guarded items", form([PRED] + [cap(i, 0) for i in range(9)] + [("MATCH", *range(1, 10))],
                                slots=tuple("abcdefghi"), externs=("p",)),
     [list(range(9)), list(range(8)) + [7], list(range(10))]),
]


def small(v):
    return v < 5


def outcome(m, subject, **externs):
    """(captures or None, or the error type) of m on the one subject value,
    with the predicate calls made."""
    calls = []

    def p(v):
        calls.append(v)
        return small(v)

    env = {"p": p} if "p" in m.externs else {}
    env.update(externs)
    try:
        res = m.match([subject], **env)
    except Exception as exc:  # noqa: BLE001 - the error is the outcome
        return type(exc), calls
    return (dict(res.captures) if res else None), calls


class TestFlatRuns(unittest.TestCase):
    def test_exact_sequences_agree_with_the_engine(self):
        # a subclass takes the engine's path; exact lists and tuples the loop
        for name, fm, subjects in PATTERNS:
            m = lib.Matcher.from_tuple(fm)
            for items in subjects:
                want = outcome(m, ListSub(items))
                for make in (list, tuple, TupleSub):
                    with self.subTest(name, items=items, type=make.__name__):
                        self.assertEqual(outcome(m, make(items)), want)

    def test_expected_captures(self):
        m3, guard, literal, twice, typed, nine = (lib.Matcher.from_tuple(p[1]) for p in PATTERNS)
        self.assertEqual(outcome(m3, [1, 2, 3]), ({"a": 1, "b": 2, "c": 3}, []))
        self.assertEqual(outcome(m3, (1, 2)), (None, []))
        self.assertEqual(outcome(guard, [1, 2]), ({"x": 1, "y": 2}, [1]))
        self.assertEqual(outcome(guard, [5, 2]), (None, [5]))
        self.assertEqual(outcome(guard, [1, 2, 3]), (None, []))  # the width refuses first
        self.assertEqual(outcome(literal, [1.0, 9]), ({"x": 9}, []))
        self.assertEqual(outcome(twice, [1, 2, 3]), ({"x": 3}, []))
        self.assertEqual(outcome(typed, [True, None]), ({"y": None}, []))
        self.assertEqual(outcome(typed, [1, "a"], int=str), (None, []))
        self.assertEqual(outcome(nine, list(range(9))), (None, [0, 1, 2, 3, 4, 5]))

    def test_other_subjects_take_the_engine(self):
        m3 = lib.Matcher.from_tuple(PATTERNS[0][1])
        caps = m3.match([plist(1, 2, 3, positions=[(1, 1), None, None])]).captures
        self.assertEqual({k: v.datum for k, v in caps.items()}, {"a": 1, "b": 2, "c": 3})
        self.assertEqual(caps["a"].position, (1, 1))
        self.assertEqual(m3.match([lib.Datum([4, 5, 6])]).captures, {"a": 4, "b": 5, "c": 6})
        self.assertEqual(m3.match([range(3)]).captures, {"a": 0, "b": 1, "c": 2})
        for subject in ("abc", b"abc", {1: 2, 3: 4, 5: 6}, 5):
            with self.subTest(subject=subject):
                self.assertFalse(m3.match([subject]))
        # two subject elements: the FORM runs on the first before the run is
        # refused, as the engine does it
        guard = lib.Matcher.from_tuple(PATTERNS[1][1])
        calls = []
        self.assertFalse(guard.match([[1, 2], [3, 4]], p=lambda v: calls.append(v) or True))
        self.assertEqual(calls, [1])

    def test_predicate_sees_a_snapshot(self):
        # a predicate that empties the subject list still lets the chain see
        # every original item, below and above the snapshot's size
        for n in (2, 9):
            fm = form([PRED] + [cap(i, 0) for i in range(n)] + [("MATCH", *range(1, n + 1))],
                      slots=tuple("abcdefghi"[:n]), externs=("p",))
            m = lib.Matcher.from_tuple(fm)
            items = list(range(n))
            subject = list(items)
            seen = []

            def p(v):
                subject.clear()
                seen.append(v)
                return True

            with self.subTest(n=n):
                self.assertEqual(m.match([subject], p=p).captures, dict(zip("abcdefghi", items)))
                self.assertEqual(seen, items)
                # the chain at the entry, over the list itself
                top = lib.Matcher.from_tuple(fm[:4] + (fm[4][:-1], fm[5] - 1))
                subject.extend(items)
                seen.clear()
                self.assertEqual(top.match(subject, p=p).captures, dict(zip("abcdefghi", items)))
                self.assertEqual(seen, items)
                subject.extend(items)
                seen.clear()
                ns = namespace(spec(local=("s",) + m.slots))
                ns.store("s", subject)
                rows = [(O.FAST, 0)] + case_rows(fm, ("p",), [(O.CONST, p)],
                                                 body=[(O.FAST, n), (O.RETURN, 1)])
                self.assertEqual(drive(expression(rows, spec(local=("s",) + m.slots), ns)()),
                                 items[-1])
                self.assertEqual(seen, items)

    def test_errors_leave_no_captures(self):
        def boom(v):
            raise LookupError(v)

        m = lib.Matcher.from_tuple(PATTERNS[1][1])
        with self.assertRaises(LookupError):
            m.match([[1, 2]], p=boom)
        nspec = spec(local=("x", "y"))
        ns = namespace(nspec, x="old", y="old")
        rows = [(O.CONST, [1, 2])] + case_rows(PATTERNS[1][1], ("p",), [(O.CONST, boom)])
        with self.assertRaises(LookupError):
            drive(expression(rows, nspec, ns)())
        self.assertEqual((ns.get("x"), ns.get("y")), ("old", "old"))
        # a miss after a capture leaves the variables as they were
        ns = namespace(nspec, x="old", y="old")
        rows = [(O.CONST, [7, 2])] + case_rows(PATTERNS[1][1], ("p",), [(O.CONST, small)])
        self.assertEqual(drive(expression(rows, nspec, ns)()), [7, 2])
        self.assertEqual((ns.get("x"), ns.get("y")), ("old", "old"))


class TestMatchCaseFlat(unittest.TestCase, LeakCheck):
    def case(self, fm, subject, names=(), pushed=(), nspec=None):
        nspec = nspec or spec(local=tuple(fm[1]))
        unset = object()
        ns = namespace(nspec, **{k: unset for k in fm[1]})
        rows = [(O.CONST, subject)] + case_rows(fm, names, pushed,
                                                body=[(O.CONST, "yes"), (O.RETURN, 1)])
        got = drive(expression(rows, nspec, ns)())
        if got != "yes":
            return None
        return {k: ns.get(k) for k in fm[1] if ns.get(k) is not unset}

    def test_match_case_agrees_with_match(self):
        for name, fm, subjects in PATTERNS:
            m = lib.Matcher.from_tuple(fm)
            names = ("p",) if "p" in fm[2] else ()
            pushed = [(O.CONST, small)] if names else []
            for items in subjects:
                for make in (list, tuple, ListSub):
                    subject = make(items)
                    with self.subTest(name, items=items, type=make.__name__):
                        res = m.match([subject], p=small) if names else m.match([subject])
                        want = dict(res.captures) if res else None
                        self.assertEqual(self.case(fm, subject, names, pushed), want)

    def test_entry_chain_over_the_one_value(self):
        # an entry MATCH (no FORM) over MATCH_CASE's one-value subject
        fm = frozen([cap(0), ("MATCH", 0)], slots=("x",))
        self.assertEqual(self.case(fm, [1, 2]), {"x": [1, 2]})
        fm = frozen([cap(0), cap(1), ("MATCH", 0, 1)], slots=("x", "y"))
        self.assertIsNone(self.case(fm, [1, 2]))

    def test_compiled_predicate(self):
        lt5 = function([(O.FAST, 0), (O.CONST, 5), LT, (O.RETURN, 1)], params=("v",))
        fm = PATTERNS[1][1]
        for subject, want in [([1, 2], {"x": 1, "y": 2}), ([7, 2], None), ((4, 0), {"x": 4, "y": 0})]:
            with self.subTest(subject=subject):
                self.assertEqual(self.case(fm, subject, ("p",), [(O.CONST, lt5)]), want)
                res = lib.Matcher.from_tuple(fm).match([subject], p=lt5)
                self.assertEqual(dict(res.captures) if res else None, want)
        # one that raises, and one that runs the same matcher again inside
        # its own call, while the matcher's idle context is taken
        div = function([(O.FAST, 0), (O.CONST, 0), (O.OBJECT_OPERAND, (lib.Operand.TRUE_DIVIDE << 8) | 2),
                        (O.RETURN, 1)], params=("v",))
        m = lib.Matcher.from_tuple(fm)
        with self.assertRaises(ZeroDivisionError):
            m.match([[1, 2]], p=div)
        inner = []

        def again(v):
            inner.append(bool(m.match([[v, v]], p=lt5)))
            return True

        self.assertTrue(m.match([[1, 2]], p=again))
        self.assertTrue(m.match([[1, 2]], p=lt5))
        self.assertEqual(inner, [True])
        self.assertEqual(outcome(m, [9, 2], p=lt5)[0], None)

    def test_literal_alternation(self):
        # a MATCH_CASE over one plain value looks it up; others compare
        a = lib.symbol("a")
        consts = ("x", 1, 2.5, None, a, float("nan"))
        nodes = [lit(k) for k in range(len(consts))] + [("ONEOF", *range(len(consts))),
                                                        cap(0, len(consts))]
        fm = frozen(nodes, slots=("w",), consts=consts)
        m = lib.Matcher.from_tuple(fm)
        for value in ("x", "y", 1, 1.0, True, 0, None, a, lib.symbol("b"), consts[-1],
                      float("nan"), lib.Datum("x"), lib.gensym(a, marks=(3,)), [1], Loose(),
                      b"x"):
            with self.subTest(value=value):
                res = m.match([value])
                got = self.case(fm, value)
                self.assertEqual(got is not None, bool(res))
                if res:
                    self.assertIs(got["w"], res.captures["w"])
                    self.assertIs(got["w"], value)
        nspec = spec(local=("w",))
        expr = expression([(O.CONST, "x")] + case_rows(fm), nspec)
        self.assertNoLeak(lambda: drive(expr()), repeat=2000)

    def test_without_cache_slot(self):
        # each execution thaws its own matcher; the default environment and
        # the slot map are made for it alone
        fm = form([("TEST", "TYPE", 0), cap(0, 0), cap(1), ("MATCH", 1, 2)], slots=("x", "y"),
                  externs=("int",))
        nspec = spec(local=("x", "y"))
        for subject, want in [([1, 2], 1), ((3, 4), 3), (ListSub([5, 6]), 5), (["a", 2], None),
                              (plist(7, 8), 7)]:
            with self.subTest(subject=subject):
                ns = namespace(nspec)
                rows = [(O.CONST, subject)] + case_rows(fm, body=[(O.FAST, 0), (O.RETURN, 1)])
                got = drive(expression(rows, nspec, ns, cache=False)())
                if want is None:
                    self.assertIs(got, subject)  # a miss leaves the subject
                else:
                    self.assertEqual(getattr(got, "datum", got), want)
        expr = expression([(O.CONST, [1, 2])] + case_rows(fm), nspec, cache=False)
        lib.get_extern_defaults()["int"] = str
        try:
            self.assertEqual(drive(expr()), [1, 2])
        finally:
            lib.reset_extern_defaults()
        self.assertEqual(drive(expr()), "yes")
        self.assertNoLeak(lambda: drive(expr()), repeat=2000)

    def test_no_leak(self):
        lt5 = function([(O.FAST, 0), (O.CONST, 5), LT, (O.RETURN, 1)], params=("v",))
        for name, fm, subjects in PATTERNS[:2]:
            for pred in (small, lt5):
                nspec = spec(local=tuple(fm[1]))
                names = ("p",) if "p" in fm[2] else ()
                pushed = [(O.CONST, pred)] if names else []
                for subject in (list(subjects[0]), tuple(subjects[0]), [9, 9]):
                    expr = expression([(O.CONST, subject)] + case_rows(fm, names, pushed), nspec)
                    with self.subTest(name, pred=pred, subject=subject):
                        self.assertNoLeak(lambda: drive(expr()), repeat=2000)
        m = lib.Matcher.from_tuple(PATTERNS[1][1])
        self.assertNoLeak(lambda: m.match([[1, 2]], p=lt5), repeat=2000)


class Point:
    __match_args__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


class TestEngineInPlace(unittest.TestCase):
    # ["point", {"x": x, "y": [y0, y1]}], and Point(x, [y0, y1]) under a GROUP
    NESTED = [lit(0), cap(0), ("MAP_ENTRY_CONST", 1, 1), cap(1), cap(2), ("MATCH", 3, 4),
              ("FORM", 5), ("MAP_ENTRY_CONST", 2, 6), ("MAP", 2, 7), ("MATCH", 0, 8)]
    CLASS = [cap(0), cap(1), cap(2), ("MATCH", 1, 2), ("FORM", 3), ("FIELD_POS", 0),
             ("FIELD_POS", 4), ("CLASS", 0, 5, 6), ("GROUP", 7), cap(3, 8)]

    def test_nested_values_agree_with_the_engine(self):
        m = matcher(self.NESTED, slots=("x", "y0", "y1"), consts=("point", "x", "y"))
        for ys in ([1, 2], (1, 2), ListSub([1, 2]), TupleSub((1, 2)), [1], (1, 2, 3), "ab",
                   plist(1, 2), lib.Datum([1, 2])):
            with self.subTest(ys=ys):
                res = m.match(["point", {"x": 0, "y": ys}])
                got = dict(res.captures) if res else None
                if got and isinstance(ys, lib.pair):
                    got = {k: getattr(v, "datum", v) for k, v in got.items()}
                items = ys.datum if isinstance(ys, lib.Datum) else ys
                items = [1, 2] if isinstance(items, lib.pair) else list(items)
                want = {"x": 0, "y0": items[0], "y1": items[1]} if len(items) == 2 and \
                    not isinstance(ys, str) else None
                self.assertEqual(got, want)
        # the captured x is the mapping's value itself; a language list
        # subject does not box what a Python list inside it holds
        x = object()
        self.assertIs(m.match(["point", {"x": x, "y": (1, 2)}]).captures["x"], x)
        caps = m.match(plist("point", {"x": 5, "y": [1, 2]})).captures
        self.assertEqual((caps["x"], caps["y0"], caps["y1"]), (5, 1, 2))

    def test_class_fields_under_a_group(self):
        m = matcher(self.CLASS, slots=("x", "y0", "y1", "g"), externs=("Point",))
        res = m.match([Point(1, [2, 3])], Point=Point)
        self.assertEqual(res.captures, {"g": {"x": 1, "y0": 2, "y1": 3}})
        self.assertEqual(m.match([Point(1, (2, 3))], Point=Point).captures["g"]["y1"], 3)
        self.assertFalse(m.match([Point(1, [2])], Point=Point))
        self.assertFalse(m.match([Point(1, 2)], Point=Point))
        # a miss of a later alternative leaves no capture of the FORM behind
        alt = matcher(self.CLASS[:8] + [ANY, ("ONEOF", 7, 8)] , slots=("x", "y0", "y1"),
                      externs=("Point",))
        self.assertEqual(alt.match([Point(1, [2, 3])], Point=Point).captures,
                         {"x": 1, "y0": 2, "y1": 3})
        self.assertEqual(alt.match([Point(1, [2, 3, 4])], Point=Point).captures, {})
        # the in-place chain's bindings are undone when a later field fails
        undo = matcher([cap(0), cap(1), ("MATCH", 0, 1), ("FORM", 2), ("FIELD_POS", 3), lit(0),
                        ("FIELD_POS", 5), ("CLASS", 0, 4, 6), ANY, ("ONEOF", 7, 8)],
                       slots=("a", "b"), externs=("Point",), consts=(9,))
        self.assertEqual(undo.match([Point((2, 3), 9)], Point=Point).captures, {"a": 2, "b": 3})
        self.assertEqual(undo.match([Point((2, 3), 8)], Point=Point).captures, {})
        self.assertEqual(undo.match([Point([2, 3], 8)], Point=Point).captures, {})

    def test_guarded_inner_list_is_a_snapshot(self):
        # with a predicate inside, the inner list goes through the general
        # FORM, whose subject is a snapshot
        inner = [1, 2]
        seen = []

        def p(v):
            inner.clear()
            seen.append(v)
            return True

        m = matcher([PRED, cap(0, 0), cap(1, 0), ("MATCH", 1, 2), ("FORM", 3), ("MAP_ENTRY_CONST", 0, 4),
                     ("MAP", 5)], slots=("a", "b"), externs=("p",), consts=("k",))
        self.assertEqual(m.match([{"k": inner}], p=p).captures, {"a": 1, "b": 2})
        self.assertEqual(seen, [1, 2])


class TestLazyCaptures(unittest.TestCase, LeakCheck):
    def test_captures_are_built_once_when_read(self):
        m = lib.Matcher.from_tuple(PATTERNS[0][1])
        res = m.match([[1, 2, 3]])
        self.assertEqual(repr(res), "<MatchResult matched=True captures=3>")
        caps = res.captures
        self.assertIs(type(caps), dict)
        self.assertEqual(list(caps.items()), [("a", 1), ("b", 2), ("c", 3)])
        self.assertIs(res.captures, caps)
        self.assertEqual(repr(res), "<MatchResult matched=True captures=3>")
        caps["z"] = 0
        self.assertEqual(repr(res), "<MatchResult matched=True captures=4>")
        # a slot left unbound by the run is absent, in slot order otherwise
        opt = matcher([cap(0), ("OPTIONAL", 0), cap(1), ("MATCH", 1, 2)], slots=("a", "b"))
        self.assertEqual(list(opt.match([5]).captures.items()), [("b", 5)])
        self.assertEqual(repr(opt.match([5])), "<MatchResult matched=True captures=1>")
        miss = m.match([[1]])
        self.assertEqual((repr(miss), miss.captures), ("<MatchResult matched=False captures=0>", {}))

    def test_held_values_are_released_and_collected(self):
        m = lib.Matcher.from_tuple(PATTERNS[0][1])

        def make(mortal):
            holder = [mortal]
            res = m.match([[holder, 2, 3]])
            holder.append(res)  # result -> its held value -> the result

        self.assertTrue(cycle_is_collected(make))
        self.assertNoLeak(lambda: m.match([[1, 2, 3]]).captures, repeat=5000)
        self.assertNoLeak(lambda: m.match([[1, 2, 3]]), repeat=5000)
        self.assertNoLeak(lambda: m.match((1, 2, 3)), repeat=5000)


class TestMutatedFlatMatchers(unittest.TestCase):
    VALUES = [-1, 0, 1, 2, 3, 9, "ANY", "LITERAL", "PREDICATE", "TYPE", "CAPTURE", "MATCH", "FORM",
              "TEST"]

    def mutate(self, rnd, nodes):
        nodes = [list(n) for n in nodes]
        n = rnd.choice(nodes)
        i = rnd.randrange(len(n))
        op = rnd.random()
        if op < 0.6:
            n[i] = rnd.choice(self.VALUES)
        elif op < 0.8 and len(n) > 1:
            del n[i]
        else:
            n.insert(i, rnd.choice(self.VALUES))
        return [tuple(n) for n in nodes]

    @staticmethod
    def norm(result):
        # a capture of the whole subject is the subject itself, of its type
        def one(v):
            return tuple(v) if isinstance(v, (list, tuple)) else v

        caps, *calls = result if isinstance(result, tuple) else (result,)
        if isinstance(caps, dict):
            caps = {k: one(v) for k, v in caps.items()}
        return (caps, *[[one(v) for v in c] for c in calls])

    def test_fast_and_general_paths_agree(self):
        # mutated flat matchers that still thaw give the same outcome over an
        # exact list or tuple as over a list subclass, at the entry and under
        # the entry FORM
        rnd = random.Random(4321)
        subjects = [[1, 2, 3], [1, 2], [5, 2], [1], [], [1, 9], [True, None], ["a", 1]]
        ran = 0
        for _ in range(1500):
            name, fm, _ = rnd.choice(PATTERNS)
            nodes = self.mutate(rnd, fm[4])
            t = ("MATCHER", fm[1], fm[2], fm[3], tuple(nodes), rnd.choice([len(nodes) - 1, len(nodes) - 2]))
            try:
                m = lib.Matcher.from_tuple(t)
            except (TypeError, ValueError, OverflowError):
                continue
            ran += 1
            for items in rnd.sample(subjects, 3):
                want = self.norm(outcome(m, ListSub(items)))
                for make in (list, tuple):
                    self.assertEqual(self.norm(outcome(m, make(items))), want, (t, items))
                calls = []
                env = {"p": lambda v: calls.append(v) or v < 5} if "p" in m.externs else {}
                try:
                    want_top = m.match(ListSub(items), **env)
                    want_top = dict(want_top.captures) if want_top else None
                except Exception as exc:  # noqa: BLE001
                    want_top = type(exc)
                for make in (list, tuple):
                    try:
                        got = m.match(make(items), **env)
                        got = dict(got.captures) if got else None
                    except Exception as exc:  # noqa: BLE001
                        got = type(exc)
                    self.assertEqual(self.norm(got), self.norm(want_top), (t, items))
        self.assertGreater(ran, 100)


if __name__ == "__main__":
    unittest.main()
