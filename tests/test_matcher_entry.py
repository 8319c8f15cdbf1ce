"""Matcher.match called from Python gives what the engine, a compiled match
case and the host's own match statement give: short flat chains tested and
bound by position over exact lists and tuples, capture dicts reused once
their results are gone, and keyword names that line up with the externs
taken as the environment. Every reused dict is one no caller can see."""

import gc
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, run, spec
from tests.support import LeakCheck, Mortal
from tests.test_matcher_fast import ListSub, TupleSub
from tests.test_matcher_run import ANY, case_rows, frozen, lit, plist

try:
    import _testcapi
except ImportError:
    _testcapi = None


class Pattern:
    """One pattern four ways: a frozen chain for Matcher.match, its engine
    twin (the same chain ending in a lookahead that only the end of the
    subject passes, so no shortcut applies), the FORM over it for a compiled
    case, and the host's match statement (None when it has none)."""

    def __init__(self, name, nodes, slots, consts=(), externs=(), python=None):
        self.name = name
        self.slots = slots
        self.externs = externs
        self.bound = tuple(slots[n[1]] for n in nodes if n[0] == "CAPTURE" and n[1] >= 0)
        self.count = len(nodes[-1]) - 1
        top = len(nodes) - 1
        assert nodes[top][0] == "MATCH"
        self.fm = frozen(nodes, slots=slots, externs=externs, consts=consts)
        twin = list(nodes[:top]) + [ANY, ("NOT", top), nodes[top] + (top + 1,)]
        self.twin = lib.Matcher.from_tuple(frozen(twin, slots=slots, externs=externs,
                                                  consts=consts))
        self.m = lib.Matcher.from_tuple(self.fm)
        self.case_fm = frozen(list(nodes) + [("FORM", top)], slots=slots, externs=externs,
                              consts=consts)
        self.python = None
        if python:
            names = sorted({s for s in slots if s in python})
            source = ("def f(s, p=None):\n    match s:\n        case %s:\n"
                      "            return {%s}\n    return None\n"
                      % (python, ", ".join("%r: %s" % (n, n) for n in names)))
            env = {}
            exec(source, env)
            self.python = env["f"]


def plain(v):
    """A captured value with its Datum wrappers shown as their fields."""
    if isinstance(v, lib.Datum):
        return ("datum", plain(v.datum), v.position, v.binding)
    if isinstance(v, tuple):
        return tuple(plain(x) for x in v)
    return v


def outcome(fn):
    """What fn() answers: its captures as a plain dict (None on a miss), or
    the type and text of the error it raises."""
    try:
        res = fn()
    except Exception as e:  # noqa: BLE001 - every error is compared
        return ("raises", type(e), str(e))
    if isinstance(res, lib.MatchResult):
        res = dict(res.captures) if res else None
    return {k: plain(v) for k, v in res.items()} if res is not None else None


HIT = object()


def by_case(p, subject, kw, cache=True):
    """The captures of p's compiled case over subject (None on a miss), with
    or without the case's cache slot."""
    names = tuple(kw)
    bound = list(dict.fromkeys(p.bound))
    body = [*[(O.FAST, p.slots.index(b)) for b in bound], (O.CONST, HIT),
            (O.BUILD_LIST, len(bound) + 1), (O.RETURN, 1)]
    rows = [(O.CONST, subject)] + case_rows(p.case_fm, names, [(O.CONST, kw[n]) for n in names],
                                            body=body)
    got = run(rows, spec(local=p.slots), cache=cache)
    if got is subject or got[-1:] != [HIT]:
        return None
    return dict(zip(bound, got))


def small(v):
    return v < 10


def boom(v):
    raise KeyError("boom %r" % (v,))


def truthy(v):
    return [v] if v < 10 else ()


THREE = Pattern("three captures", [("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("CAPTURE", 2, -1),
                                   ("MATCH", 0, 1, 2)], ("a", "b", "c"), python="[a, b, c]")
LITERALS = Pattern("literals and a capture", [lit(0), ("CAPTURE", 0, -1), lit(1),
                                              ("MATCH", 0, 1, 2)], ("b",), consts=(1, "x"),
                   python='[1, b, "x"]')
TYPED = Pattern("captured type test", [("TEST", "TYPE", 0), ("CAPTURE", 0, 0), ("CAPTURE", 1, -1),
                                       ("MATCH", 1, 2)], ("a", "b"), externs=("int",),
                python="[int() as a, b]")
GUARD = Pattern("guard on the first", [("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0),
                                       ("CAPTURE", 1, -1), ("MATCH", 1, 2)], ("x", "y"),
                externs=("p",), python="[x, y] if p(x)")
WILD = Pattern("wildcards around a capture", [ANY, ("CAPTURE", 0, -1), ANY, ("MATCH", 0, 1, 2)],
               ("b",), python="[_, b, _]")
REORDERED = Pattern("slots bound out of order", [("CAPTURE", 1, -1), ("CAPTURE", 0, -1),
                                                 ("MATCH", 0, 1)], ("a", "b"), python="[b, a]")
UNBOUND = Pattern("a slot the chain never binds", [("CAPTURE", 0, -1), ANY, ("MATCH", 0, 1)],
                  ("a", "spare"), python="[a, _]")
TWICE = Pattern("one slot bound twice", [("CAPTURE", 0, -1), ("CAPTURE", 0, -1), ("MATCH", 0, 1)],
                ("a",))
NINE = Pattern("nine children", [*[("CAPTURE", i, -1) for i in range(9)], ("MATCH", *range(9))],
               tuple("abcdefghi"), python="[%s]" % ", ".join("abcdefghi"))
PATTERNS = [THREE, LITERALS, TYPED, GUARD, WILD, REORDERED, UNBOUND, TWICE, NINE]


class TestAgreement(unittest.TestCase):
    def subjects(self):
        """(subject, whether the match statement and a compiled case see it
        as Matcher.match does)."""
        for items in ([], [1], [1, 2], [1, 2, 3], [1, "q", "x"], [30, 2], [2, 30], [1, 2, 3, 4],
                      [True, 2], [1.0, 2, 3], list(range(9)), list(range(10)), list(range(17))):
            yield list(items), True
            yield tuple(items), True
            yield ListSub(items), True
            yield TupleSub(items), True
        yield lib.Datum([1, 2, 3]), False
        yield [lib.Datum(1), 2, 3], False
        yield plist(1, 2, 3), False
        yield "abc", False
        yield 5, False

    def test_table(self):
        for p in PATTERNS:
            for pred in (small, truthy, boom):
                kw = {"p": pred} if p.externs == ("p",) else {}
                if not kw and pred is not small:
                    continue
                for subject, comparable in self.subjects():
                    with self.subTest(p.name, pred=pred.__name__, subject=subject):
                        want = outcome(lambda: p.twin.match(subject, **kw))
                        self.assertEqual(outcome(lambda: p.m.match(subject, **kw)), want)
                        # A case's FORM and the match statement test the length
                        # before any item; the chain of Matcher.match tests the
                        # items it has room for first.
                        if not comparable or (pred is boom and len(subject) != p.count):
                            continue
                        for cache in (True, False):
                            got = outcome(lambda: by_case(p, subject, kw, cache))
                            self.assertEqual(got, want)
                        if p.python:
                            self.assertEqual(outcome(lambda: p.python(subject, **kw)), want)

    def test_captured_objects_are_the_items(self):
        items = [object(), object(), object()]
        for subject in (items, tuple(items), [lib.Datum(items[0])] + items[1:]):
            with self.subTest(type(subject).__name__):
                caps = THREE.m.match(subject).captures
                self.assertEqual([caps[k] for k in "abc"], list(subject))
                self.assertEqual([type(k) for k in caps], [str] * 3)
                self.assertEqual([id(k) for k in caps], [id(s) for s in THREE.m.slots])
                self.assertIs(THREE.m.match(subject).captures.__class__, dict)

    def test_guard_sees_the_items_it_was_given(self):
        # a predicate that empties the subject still sees every original item,
        # and the captures are the original items
        for p in (GUARD, GUARD.twin):
            subject = [1, 2]
            seen = []

            def clearing(v):
                seen.append(v)
                subject.clear()
                return True

            m = p.m if isinstance(p, Pattern) else p
            with self.subTest(twin=m is GUARD.twin):
                self.assertEqual(m.match(subject, p=clearing).captures, {"x": 1, "y": 2})
                self.assertEqual((seen, subject), ([1], []))

    def test_type_test_follows_the_class(self):
        # a class whose instance check changes between runs: the flat chain
        # asks it each time, as the engine does
        class Meta(type):
            accept = False

            def __instancecheck__(cls, obj):
                return Meta.accept

        class Anything(metaclass=Meta):
            pass

        for accept in (False, True, False):
            Meta.accept = accept
            for subject in ([1, 2], (1, 2), [1]):
                with self.subTest(accept=accept, subject=subject):
                    want = outcome(lambda: TYPED.twin.match(subject, int=Anything))
                    self.assertEqual(want, {"a": 1, "b": 2} if accept and len(subject) == 2
                                     else None)
                    self.assertEqual(outcome(lambda: TYPED.m.match(subject, int=Anything)), want)
                    self.assertEqual(outcome(lambda: by_case(TYPED, subject, {"int": Anything})),
                                     want)

    def test_keywords_by_any_spelling(self):
        m = lib.Matcher.from_tuple(frozen([("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0),
                                           ("TEST", "TYPE", 1), ("CAPTURE", 1, 2), ("MATCH", 1, 3)],
                                          slots=("x", "y"), externs=("p", "t")))
        p, t = "".join(["p"]), "".join(["t"])      # equal to the extern names, not the same

        class Name(str):
            pass

        calls = [
            ("in order", lambda s: m.match(s, p=small, t=int)),
            ("reversed", lambda s: m.match(s, t=int, p=small)),
            ("with an extra", lambda s: m.match(s, t=int, zz=0, p=small)),
            ("built names", lambda s: m.match(s, **{p: small, t: int})),
            ("str subclass names", lambda s: m.match(s, **{Name("p"): small, Name("t"): int})),
        ]
        for subject, want in (([1, 2], {"x": 1, "y": 2}), ([1, "2"], None), ([20, 2], None)):
            for name, call in calls * 2:            # each call site a second time
                with self.subTest(name, subject=subject):
                    self.assertEqual(outcome(lambda: call(subject)), want)
        with self.assertRaisesRegex(TypeError, "matcher missing extern binding: 'p'"):
            m.match([1, 2], t=int)
        # the names tuple of one call site serves another matcher, whose
        # externs do not line up with it
        other = lib.Matcher.from_tuple(frozen([("TEST", "TYPE", 0), ("CAPTURE", 0, 0),
                                               ("TEST", "PREDICATE", 1), ("CAPTURE", 1, 2),
                                               ("MATCH", 1, 3)], slots=("x", "y"),
                                              externs=("t", "p")))
        for mm in (m, other, m, other):
            self.assertEqual(dict(mm.match([1, 2], p=small, t=int).captures), {"x": 1, "y": 2})


class TestCaptureDictReuse(unittest.TestCase, LeakCheck):
    def test_kept_dicts_stay_the_callers(self):
        kept = []
        for i in range(40):
            res = THREE.m.match([i, i + 1, i + 2])
            caps = res.captures
            self.assertIs(res.captures, caps)
            if i % 3 == 0:
                kept.append((i, caps))
            del res, caps
            THREE.m.match([0, 0, 0]).captures      # results that come and go meanwhile
        for i, caps in kept:
            self.assertEqual(caps, {"a": i, "b": i + 1, "c": i + 2})
        self.assertEqual(len({id(c) for _, c in kept}), len(kept))

    def test_changed_dicts_come_back_as_new(self):
        def respell(d):
            d.clear()
            d.update({"".join(["a"]): 1, "".join(["b"]): 2, "".join(["c"]): 3})

        changes = [
            ("value replaced", lambda d: d.__setitem__("a", "other")),
            ("key deleted", lambda d: d.pop("b")),
            ("key deleted and added again", lambda d: (d.pop("a"), d.__setitem__("a", 1))),
            ("key added", lambda d: d.__setitem__("z", 0)),
            ("key added and deleted", lambda d: (d.__setitem__("z", 0), d.pop("z"))),
            ("cleared", dict.clear),
            ("cleared and refilled with equal names", respell),
            ("last item popped", dict.popitem),
            ("a container stored", lambda d: d.__setitem__("a", [d])),
            ("non-str key", lambda d: (d.clear(), d.update({1: 1, 2: 2, 3: 3}))),
        ]
        slots = THREE.m.slots
        for name, change in changes:
            with self.subTest(name):
                res = THREE.m.match([7, 8, 9])
                caps = res.captures
                change(caps)
                del caps, res              # the result lets its changed dict go
                for i in range(3):
                    res = THREE.m.match((i, "s", None))
                    got = res.captures
                    self.assertEqual(list(got.items()), [("a", i), ("b", "s"), ("c", None)])
                    self.assertEqual([id(k) for k in got], [id(s) for s in slots])
                    self.assertFalse(gc.is_tracked(got))

    def test_values_go_with_their_result(self):
        class Item:
            pass

        for read in (False, True):
            for p, kw in ((THREE, {}), (GUARD, {"p": lambda v: True})):
                with self.subTest(p.name, read=read):
                    for _ in range(3):                 # a second round reuses the dicts
                        items = [Item(), Item(), Item()][:len(p.slots)]
                        refs = [weakref.ref(x) for x in items]
                        res = p.m.match(items, **kw)
                        if read:
                            self.assertEqual(len(res.captures), len(items))
                        del items
                        self.assertTrue(all(r() is not None for r in refs))
                        del res
                        self.assertEqual([r() for r in refs], [None] * len(refs))

    @unittest.skipIf(_testcapi is None, "needs the host's C API test module")
    def test_watched_dict_is_let_go(self):
        watcher = _testcapi.add_dict_watcher(0)
        try:
            res = THREE.m.match([1, 2, 3])
            _testcapi.watch_dict(watcher, res.captures)
            del res
            self.assertEqual(_testcapi.get_dict_watcher_events(), ["dealloc"])
            for i in range(3):
                self.assertEqual(THREE.m.match([i, i, i]).captures, dict.fromkeys("abc", i))
            self.assertEqual(_testcapi.get_dict_watcher_events(), ["dealloc"])
        finally:
            _testcapi.clear_dict_watcher(watcher)

    def test_tracking_and_cycles(self):
        for values in ([1, "x", None], [[], 1, 2], [1, (1, []), 2], [{}, {}, {}], [1.5, (), ()]):
            with self.subTest(values=values):
                for _ in range(3):
                    res = THREE.m.match(values)
                    self.assertEqual(gc.is_tracked(res.captures),
                                     gc.is_tracked(dict(zip("abc", values))))
                    self.assertTrue(gc.is_tracked(res))
        for p, kw in ((THREE, {}), (GUARD, {"p": small})):
            with self.subTest(p.name):
                gc.collect()
                before = Mortal.deaths
                for _ in range(20):
                    res = p.m.match([1, 2, 3][:len(p.slots)], **kw)
                    res.captures["res"] = res
                    res.captures["m"] = Mortal()
                    box = [Mortal()]
                    res = p.m.match([2, box, 3][:len(p.slots)], **kw)
                    box.append(res)
                    del res, box
                gc.collect()
                self.assertEqual(Mortal.deaths - before, 40)

    def test_many_matchers_in_turn(self):
        ms = [lib.Matcher.from_tuple(frozen([("CAPTURE", 0, -1), ("CAPTURE", 1, -1),
                                             ("MATCH", 0, 1)], slots=("a%d" % k, "b%d" % k)))
              for k in range(12)]
        for rnd in range(4):
            for k, m in enumerate(ms):
                caps = m.match([rnd, k]).captures
                self.assertEqual(list(caps.items()), [("a%d" % k, rnd), ("b%d" % k, k)])

    def test_matches_leave_nothing_behind(self):
        kw_guard = {"p": small}
        kept = []
        runs = [
            ("captures read", lambda: THREE.m.match([1, 2, 3]).captures["a"]),
            ("captures unread", lambda: THREE.m.match((1, 2, 3))),
            ("miss", lambda: THREE.m.match([1, 2])),
            ("guard hit", lambda: GUARD.m.match([1, 2], p=small).captures),
            ("guard refused", lambda: GUARD.m.match([11, 2], p=small)),
            ("guard by a keyword dict", lambda: GUARD.m.match([1, 2], **kw_guard).captures),
            ("not every slot bound", lambda: UNBOUND.m.match([1, 2]).captures),
            ("captures kept for a while",
             lambda: (kept.append(THREE.m.match([1, 2, 3]).captures),
                      len(kept) > 5 and kept.clear())),
        ]
        for name, fn in runs:
            with self.subTest(name):
                self.assertNoLeak(fn, repeat=100000)


if __name__ == "__main__":
    unittest.main()
