"""Symbols, keywords and gensyms: interning, spelling, minting, the mark counter."""

import enum
import gc
import itertools
import sys
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, run_python

symbol, keyword, gensym = lib.symbol, lib.keyword, lib.gensym

U64_MAX = 2**64 - 1


class StrSub(str):
    pass


class StrOf:
    """An object whose str() is the given value."""

    def __init__(self, value):
        self.value = value

    def __str__(self):
        return self.value


class Mark(enum.IntEnum):
    A = 26


def unique_names(prefix):
    """Endless fresh spellings, so that each call interns something new."""
    return ("%s-%d" % (prefix, i) for i in itertools.count())


class InterningTest(unittest.TestCase):
    def test_one_object_per_spelling(self):
        cases = [
            (symbol, "foo", "foo"),
            (symbol, StrSub("foo"), "foo"),
            (symbol, 5, "5"),
            (symbol, StrOf(StrSub("foo")), "foo"),
            (symbol, symbol("foo"), "foo"),
            (keyword, "a", "a"),
            (keyword, ":a:", "a"),
            (keyword, "::a", "a"),
            (keyword, StrSub(":a"), "a"),
            (keyword, ":::", ""),
            (keyword, 7, "7"),
            (keyword, symbol(":k:"), "k"),
        ]
        for make, name, spelled in cases:
            with self.subTest(make=make.__name__, name=name):
                atom = make(name)
                self.assertIs(type(atom), make)
                self.assertIs(atom, make(spelled))
                self.assertIs(type(str(atom)), str)
                self.assertEqual(str(atom), spelled)

    def test_symbols_and_keywords_are_separate(self):
        self.assertIsNot(symbol("a"), keyword("a"))
        self.assertNotEqual(symbol("a"), keyword("a"))
        # Colons are only stripped from keywords.
        self.assertEqual(str(symbol(":a:")), ":a:")

    def test_name_conversion_errors_propagate(self):
        class Broken:
            def __str__(self):
                raise LookupError("no text")

        class NotText:
            def __str__(self):
                return 3

        for make in (symbol, keyword):
            with self.subTest(make=make.__name__):
                with self.assertRaisesRegex(LookupError, "no text"):
                    make(Broken())
                with self.assertRaises(TypeError):
                    make(NotText())

    def test_gensym_spelling_is_in_the_symbol_table(self):
        g = gensym("intern-x", marks=(26,))
        self.assertIs(symbol("intern-x#1a"), g)
        self.assertIsNot(keyword("intern-x#1a"), g)

    def test_not_tracked_by_the_collector(self):
        for atom in (symbol("a"), keyword("a"), gensym("a", marks=1)):
            with self.subTest(atom=atom):
                self.assertFalse(gc.is_tracked(atom))


class WeakTableTest(unittest.TestCase, LeakCheck):
    """The tables must not keep their atoms alive, and a dead atom's entry must
    go with it."""

    def test_table_holds_no_reference(self):
        cases = [("symbol", lambda: symbol("weak-s")), ("keyword", lambda: keyword("weak-k")),
                 ("gensym", lambda: gensym("weak-g", marks=3))]
        for kind, make in cases:
            with self.subTest(kind=kind):
                atom = make()
                # The local and the call's argument only.
                self.assertEqual(sys.getrefcount(atom), 2)

    def test_dead_atom_releases_its_entry(self):
        cases = [
            (symbol, lambda name: symbol(name)),
            (keyword, lambda name: keyword(name)),
        ]
        for kind, make in cases:
            with self.subTest(kind=kind.__name__):
                name = "".join(["dying-", kind.__name__])
                before = sys.getrefcount(name)
                atom = make(name)
                self.assertEqual(str(atom), name)
                del atom
                # Nothing else refers to the spelling once the atom is gone: the
                # table entry (and its key) went with it.
                self.assertEqual(sys.getrefcount(name), before)
                again = make(name)
                self.assertIs(type(again), kind)

    def test_dead_gensym_frees_its_spelling_for_a_symbol(self):
        g = gensym("weak-base", marks=(1, 2))
        spelled = str(g)
        self.assertIs(symbol(spelled), g)
        del g
        self.assertIs(type(symbol(spelled)), symbol)

    def test_fresh_spellings_do_not_accumulate(self):
        for prefix, make in [("s", symbol), ("k", keyword)]:
            names = unique_names("leak-" + prefix)
            with self.subTest(make=make.__name__):
                self.assertNoLeak(lambda: make(next(names)))
        self.assertNoLeak(lambda: gensym("leak-g"))
        marks = itertools.count()
        self.assertNoLeak(lambda: gensym("leak-m", marks=next(marks)))


class ProtocolTest(unittest.TestCase):
    def test_text_forms(self):
        g = gensym("foo", marks=(26,))
        cases = [
            # atom, repr, str, len, language text
            (symbol("foo"), "<symbol 'foo'>", "foo", 3, "foo"),
            (symbol(""), "<symbol ''>", "", 0, ""),
            (symbol("it's"), "<symbol \"it's\">", "it's", 4, "it's"),
            (keyword("foo"), "<keyword 'foo'>", "foo", 3, "foo:"),
            (keyword(""), "<keyword ''>", "", 0, "::"),
            (g, "<gensym 'foo#1a'>", "foo#1a", 6, "foo"),
            (symbol("été"), "<symbol 'été'>", "été", 3, "été"),
        ]
        for atom, rep, text, length, qel in cases:
            with self.subTest(atom=text, type=type(atom).__name__):
                self.assertEqual(repr(atom), rep)
                self.assertEqual(str(atom), text)
                self.assertEqual(len(atom), length)
                self.assertEqual(atom.__qel_repr__(), qel)

    def test_base(self):
        s, k = symbol("b"), keyword("b")
        g = gensym("b", marks=(1, 2))
        self.assertIs(s.base, s)
        self.assertIs(k.base, k)
        self.assertIs(g.base, s)
        self.assertEqual(g.marks, (1, 2))
        for atom, attr in [(s, "base"), (k, "base"), (g, "base"), (g, "marks")]:
            with self.subTest(atom=atom, attr=attr), self.assertRaises(AttributeError):
                setattr(atom, attr, None)

    def test_equality_and_hash_by_identity(self):
        s = symbol("eq")
        g = gensym("eq", marks=1)
        self.assertEqual(s, symbol("eq"))
        self.assertEqual(hash(s), hash(symbol("eq")))
        for other in ("eq", keyword("eq"), g, symbol("eq#1")):
            with self.subTest(other=other):
                self.assertNotEqual(s, other)
                self.assertFalse(s == other)
        self.assertIs(symbol("eq#1"), g)
        table = {s: 1, keyword("eq"): 2, g: 3, "eq": 4}
        self.assertEqual(len(table), 4)
        self.assertEqual(table[symbol("eq")], 1)

    def test_docstrings(self):
        self.assertEqual(gensym.__doc__,
                         "A symbol scoped by expansion marks: gensym(name=None, predicate=None) "
                         "mints a fresh mark, gensym(base, marks=...) spells base under the "
                         "given marks")
        cases = [
            (symbol.__qel_repr__,
             "S.__qel_repr__() -> str\nQelvani-style symbol text (the bare name)."),
            (symbol.split, "S.split(sep=None, maxsplit=-1) -> list of symbols"),
            (symbol.rsplit, "S.rsplit(sep=None, maxsplit=-1) -> list of symbols"),
            (keyword.__qel_repr__,
             "K.__qel_repr__() -> str\nQelvani-style keyword text (name plus trailing colon)."),
            (keyword.split, "K.split(sep=None, maxsplit=-1) -> list of keywords"),
            (keyword.rsplit, "K.rsplit(sep=None, maxsplit=-1) -> list of keywords"),
            (gensym.__qel_repr__,
             "G.__qel_repr__() -> str\nQelvani-style symbol text: the base spelling, "
             "without marks."),
            (gensym.next_mark,
             "gensym.next_mark() -> int\nThe next expansion mark from the process counter."),
            (symbol.__dict__["base"], "The atom itself: its spelling carries no marks"),
            (keyword.__dict__["base"], "The atom itself: its spelling carries no marks"),
            (gensym.__dict__["base"], "The symbol the gensym spells, without its marks"),
            (gensym.__dict__["marks"],
             "Tuple of the expansions that introduced it, outermost first"),
        ]
        for obj, doc in cases:
            with self.subTest(obj=obj):
                self.assertEqual(obj.__doc__, doc)

    def test_gensym_inherits_from_symbol(self):
        self.assertEqual(gensym.__mro__, (gensym, symbol, object))
        self.assertIsInstance(gensym("i", marks=1), symbol)
        self.assertEqual(gensym.__module__, "qelvani.lib")

    @unittest.skipUnless(hasattr(lib, "qel_repr"), "printed form not in this build")
    def test_printed_form(self):
        cases = [(symbol("p"), "p"), (keyword("p"), "p:"), (keyword(""), "::"),
                 (gensym("p", marks=(9,)), "p")]
        for atom, text in cases:
            with self.subTest(atom=atom):
                self.assertEqual(lib.qel_repr(atom), text)


class SubclassingTest(unittest.TestCase):
    def test_no_type_can_be_subclassed(self):
        for base in (symbol, keyword, gensym):
            with self.subTest(base=base.__name__):
                with self.assertRaisesRegex(TypeError, "not an acceptable base type"):
                    type("Sub", (base,), {})

    def test_no_constructor_bypass(self):
        # Creating an atom by another type's allocator would skip interning.
        for call in (lambda: object.__new__(symbol), lambda: symbol.__new__(gensym, "x"),
                     lambda: gensym.__new__(symbol), lambda: symbol.__new__(keyword, "x")):
            with self.subTest(call=call), self.assertRaises(TypeError):
                call()


class ConstructorErrorTest(unittest.TestCase, LeakCheck):
    def test_errors(self):
        taken = symbol("taken#1a")  # noqa: F841 (holds the spelling)
        g = gensym("gb", marks=3)
        cases = [
            (symbol, (), {}, TypeError, r"^symbol\(\) takes exactly 1 argument \(0 given\)$"),
            (symbol, ("a", "b"), {}, TypeError, r"^symbol\(\) takes exactly 1 argument \(2 given\)$"),
            (symbol, (), {"name": "a"}, TypeError, r"^symbol takes no named arguments$"),
            (symbol, ("a",), {"x": 1}, TypeError, r"^symbol takes no named arguments$"),
            (keyword, (), {}, TypeError, r"^keyword\(\) takes exactly 1 argument \(0 given\)$"),
            (keyword, (), {"name": "a"}, TypeError, r"^keyword takes no named arguments$"),
            (gensym, ("a", None, None), {}, TypeError, r"gensym\(\) takes at most 2 positional"),
            (gensym, (), {"other": 1}, TypeError, r"unexpected keyword argument 'other'"),
            (gensym, ("a",), {"marks": 1, "predicate": bool}, TypeError,
             r"^gensym takes no predicate with marks$"),
            (gensym, (), {"marks": 1}, TypeError, r"^gensym with marks requires a base symbol$"),
            (gensym, (None,), {"marks": 1}, TypeError,
             r"^gensym with marks requires a base symbol$"),
            (gensym, (keyword("k"),), {"marks": 1}, TypeError,
             r"^gensym base must be a symbol, not <keyword 'k'>$"),
            (gensym, (5,), {"marks": 1}, TypeError, r"^gensym base must be a symbol, not 5$"),
            (gensym, (g,), {"marks": 1}, TypeError,
             r"^gensym base must be a symbol, not <gensym 'gb#3'>$"),
            # A str that spells a gensym interns as that gensym, which is no base.
            (gensym, ("gb#3",), {"marks": 1}, TypeError,
             r"^gensym base must be a symbol, not <gensym 'gb#3'>$"),
            (gensym, ("a",), {"marks": ()}, ValueError, r"^gensym requires at least one mark$"),
            (gensym, ("a",), {"marks": []}, ValueError, r"^gensym requires at least one mark$"),
            (gensym, ("a",), {"marks": "ab"}, TypeError, r"^gensym marks must be ints$"),
            (gensym, ("a",), {"marks": (1, 2.0)}, TypeError, r"^gensym marks must be ints$"),
            (gensym, ("a",), {"marks": 1.5}, TypeError, r"not iterable"),
            (gensym, ("a",), {"marks": -1}, OverflowError, r""),
            (gensym, ("a",), {"marks": (1, 2**64)}, OverflowError, r""),
            (gensym, ("taken",), {"marks": 26}, ValueError,
             r"^'taken#1a' is already interned as another atom$"),
            (gensym, ("a",), {"predicate": 3}, TypeError, r"not callable"),
        ]
        for make, args, kwargs, exc, message in cases:
            with self.subTest(make=make.__name__, args=args, kwargs=kwargs):
                with self.assertRaisesRegex(exc, message):
                    make(*args, **kwargs)

    def test_marks_iterable_error_propagates(self):
        def marks():
            yield 1
            raise LookupError("stop here")

        with self.assertRaisesRegex(LookupError, "stop here"):
            gensym("it", marks=marks())

    def test_next_mark_takes_no_arguments(self):
        with self.assertRaises(TypeError):
            gensym.next_mark(1)

    def test_error_paths_do_not_leak(self):
        taken = symbol("leaky#1a")  # noqa: F841
        calls = [
            lambda: gensym("leaky", marks=26),
            lambda: gensym("a", marks=(1, "x")),
            lambda: gensym("a", marks=(1, -1)),
            lambda: gensym("a", marks=1, predicate=bool),
            lambda: gensym("a", predicate=lambda g: 1 / 0),
            lambda: symbol(name="a"),
            lambda: gensym(keyword("k"), marks=1),
        ]
        for call in calls:
            def attempt(call=call):
                try:
                    call()
                except (TypeError, ValueError, OverflowError, ZeroDivisionError):
                    pass
                else:
                    self.fail("no error")
            with self.subTest(call=call):
                self.assertNoLeak(attempt)


class GensymSpellingTest(unittest.TestCase):
    def test_spelling_of_marks(self):
        cases = [
            ("x", (26, 255), "x#1a#ff"),
            ("x", (26,), "x#1a"),
            ("x", 26, "x#1a"),
            ("x", [26, 0], "x#1a#0"),
            ("x", range(3), "x#0#1#2"),
            ("x", (U64_MAX,), "x#ffffffffffffffff"),
            ("x", True, "x#1"),
            ("x", Mark.A, "x#1a"),
            ("", (1,), "#1"),
            (symbol("sym"), (16,), "sym#10"),
        ]
        for name, marks, spelled in cases:
            with self.subTest(name=name, marks=marks):
                g = gensym(name, marks=marks)
                self.assertIs(type(g), gensym)
                self.assertEqual(str(g), spelled)
                self.assertIs(g.base, symbol(name))
                for mark in g.marks:
                    self.assertIs(type(mark), int)
                # Same base and equal marks: the same object while it lives.
                self.assertIs(gensym(name, marks=marks), g)
                self.assertIs(gensym(name=symbol(name), marks=tuple(g.marks)), g)

    def test_marks_keyword_only(self):
        with self.assertRaises(TypeError):
            gensym("x", None, (1,))

    def test_non_ascii_and_huge_names(self):
        # The spelling buffer must be sized in UTF-8 bytes: these names are
        # several times longer in bytes than in characters.
        max_marks = (U64_MAX,) * 8
        hex_tail = "#ffffffffffffffff" * 8
        cases = ["é", "日本語" * 300, "\U0001F600" * 1000, "a" + "\u00ff" * 5000,
                 "x" * 1_000_000, "ü" * 300_000]
        for name in cases:
            with self.subTest(name=name[:5], length=len(name)):
                s = symbol(name)
                self.assertEqual(str(s), name)
                self.assertEqual(len(s), len(name))
                g = gensym(name, marks=max_marks)
                self.assertEqual(str(g), name + hex_tail)
                self.assertEqual(g.__qel_repr__(), name)
                minted = gensym(name)
                self.assertTrue(str(minted).startswith(name + "#"))
                self.assertIs(minted.base, s)
                self.assertIs(keyword(":" + name + ":"), keyword(name))

    def test_many_marks(self):
        marks = tuple(range(10_000))
        g = gensym("many", marks=marks)
        self.assertEqual(str(g), "many" + "".join("#%x" % m for m in marks))
        self.assertEqual(g.marks, marks)

    def test_unencodable_name_fails_cleanly(self):
        # A lone surrogate makes a symbol, but has no UTF-8 spelling for marks.
        s = symbol("\ud800")
        self.assertEqual(len(s), 1)
        with self.assertRaises(UnicodeEncodeError):
            gensym(s, marks=1)
        with self.assertRaises(UnicodeEncodeError):
            gensym(s)


class GensymMintingTest(unittest.TestCase, LeakCheck):
    def test_counter_is_shared(self):
        n = gensym.next_mark()
        self.assertIsInstance(n, int)
        g = gensym()
        self.assertEqual(g.marks, (n + 1,))
        self.assertEqual(str(g), "<gensym>#%x" % (n + 1))
        self.assertIs(g.base, symbol("<gensym>"))
        self.assertEqual(g.__qel_repr__(), "<gensym>")
        h = gensym(None)
        self.assertEqual(h.marks, (n + 2,))
        self.assertIsNot(g, h)
        self.assertEqual(g.next_mark(), n + 3)
        self.assertEqual(gensym.next_mark(), n + 4)

    def test_minted_name_forms(self):
        n = gensym.next_mark()
        cases = [("m", "m"), (symbol("m"), "m"), (StrSub("m"), "m"), (12, "12"),
                 (keyword("kw"), "kw")]
        for i, (name, base) in enumerate(cases, start=1):
            with self.subTest(name=name):
                g = gensym(name)
                self.assertIs(g.base, symbol(base))
                self.assertEqual(g.marks, (n + i,))
                self.assertEqual(str(g), "%s#%x" % (base, n + i))

    def test_mint_from_gensym_appends_a_mark(self):
        outer = gensym("nest", marks=(26,))
        n = gensym.next_mark()
        inner = gensym(outer)
        self.assertIs(inner.base, symbol("nest"))
        self.assertEqual(inner.marks, (26, n + 1))
        self.assertEqual(str(inner), "nest#1a#%x" % (n + 1))
        # Its spelled name as a str finds the gensym too.
        again = gensym(str(inner))
        self.assertEqual(again.marks, (26, n + 1, n + 2))

    def test_minting_skips_taken_spellings(self):
        n = gensym.next_mark()
        plain = symbol("skip#%x" % (n + 1))
        held = gensym("skip", marks=n + 2)
        g = gensym("skip")
        self.assertEqual(g.marks, (n + 3,))
        self.assertIs(type(symbol(str(plain))), symbol)
        self.assertIsNot(g, held)

    def test_predicate(self):
        seen = []

        def third(g):
            seen.append(g.marks[0])
            return len(seen) == 3

        n = gensym.next_mark()
        g = gensym("pred", third)
        self.assertEqual(seen, [n + 1, n + 2, n + 3])
        self.assertEqual(g.marks, (n + 3,))
        # The rejected ones are gone from the table.
        for mark in seen[:2]:
            with self.subTest(mark=mark):
                self.assertIs(type(symbol("pred#%x" % mark)), symbol)
        self.assertIs(gensym("pred", predicate=lambda g: True).base, symbol("pred"))

    def test_predicate_sees_an_interned_gensym(self):
        def check(g):
            self.assertIs(symbol(str(g)), g)
            return True

        gensym("seen", predicate=check)

    def test_predicate_errors(self):
        class BadTruth:
            def __bool__(self):
                raise LookupError("no truth")

        cases = [(lambda g: 1 / 0, ZeroDivisionError), (lambda g: BadTruth(), LookupError),
                 (lambda: True, TypeError)]
        for predicate, exc in cases:
            with self.subTest(exc=exc.__name__):
                n = gensym.next_mark()
                # The error survives the release of the refused gensym.
                with self.assertRaises(exc):
                    gensym("perr", predicate)
                self.assertIs(type(symbol("perr#%x" % (n + 1))), symbol)

    def test_minting_does_not_leak(self):
        state = itertools.count()
        self.assertNoLeak(lambda: gensym("leak-p", lambda g: next(state) % 3 == 0))
        self.assertNoLeak(lambda: gensym(gensym("leak-n", marks=(1, 2))))


class SplitTest(unittest.TestCase, LeakCheck):
    def test_split(self):
        g = gensym("p.q", marks=(26, 255))
        cases = [
            (symbol("a.b.c"), "split", (".",), {}, symbol, ["a", "b", "c"]),
            (symbol("a b  c"), "split", (), {}, symbol, ["a", "b", "c"]),
            (symbol("a.b.c"), "split", (), {"sep": ".", "maxsplit": 1}, symbol, ["a", "b.c"]),
            (symbol("a.b.c"), "rsplit", (".", 1), {}, symbol, ["a.b", "c"]),
            (symbol("a.b.c"), "rsplit", (), {"sep": "."}, symbol, ["a", "b", "c"]),
            (symbol(""), "split", (), {}, symbol, []),
            (symbol("été.ö"), "split", (".",), {}, symbol, ["été", "ö"]),
            (keyword("a.b"), "split", (".",), {}, keyword, ["a", "b"]),
            (keyword("a::b"), "split", (":",), {}, keyword, ["a", "", "b"]),
            (keyword("a: :b"), "split", (), {}, keyword, ["a", "b"]),
            (keyword("x:y"), "rsplit", (), {}, keyword, ["x:y"]),
            (g, "split", ("#",), {}, symbol, ["p.q", "1a", "ff"]),
            (g, "rsplit", (".",), {}, symbol, ["p", "q#1a#ff"]),
        ]
        for atom, method, args, kwargs, kind, texts in cases:
            with self.subTest(atom=atom, method=method, args=args, kwargs=kwargs):
                pieces = getattr(atom, method)(*args, **kwargs)
                self.assertIs(type(pieces), list)
                self.assertEqual(pieces, [kind(t) for t in texts])
                for piece, text in zip(pieces, texts):
                    self.assertIs(piece, kind(text))

    def test_piece_spelling_a_gensym(self):
        g = gensym("sp", marks=7)
        self.assertIs(symbol("sp#7 x").split()[0], g)

    def test_split_errors(self):
        for atom in (symbol("a"), keyword("a"), gensym("a", marks=1)):
            for method in ("split", "rsplit"):
                with self.subTest(atom=atom, method=method):
                    with self.assertRaises(TypeError):
                        getattr(atom, method)(1)
                    with self.assertRaises(ValueError):
                        getattr(atom, method)("")
                    with self.assertRaises(TypeError):
                        getattr(atom, method)(other=1)

    def test_split_does_not_leak(self):
        s, k = symbol("l.e.a.k"), keyword("l:e.a:k")
        self.assertNoLeak(lambda: s.split("."))
        self.assertNoLeak(lambda: k.rsplit(".", maxsplit=1))
        words = unique_names("fresh")
        self.assertNoLeak(lambda: symbol(next(words) + " tail").split())

        def bad():
            try:
                s.split(3)
            except TypeError:
                pass

        self.assertNoLeak(bad)


class LeakTest(unittest.TestCase, LeakCheck):
    def test_repeated_interning_does_not_leak(self):
        s = symbol("kept")
        g = gensym("kept", marks=(1, 2))
        cases = [
            lambda: symbol("kept"),
            lambda: symbol(StrSub("kept")),
            lambda: symbol(42),
            lambda: keyword(":kept:"),
            lambda: gensym("kept", marks=(1, 2)),
            lambda: gensym(s, marks=[1, 2]),
            lambda: (repr(g), str(g), len(g), g.__qel_repr__(), g.base, g.marks),
            lambda: keyword("").__qel_repr__(),
            lambda: keyword("x").__qel_repr__(),
            gensym.next_mark,
        ]
        for i, call in enumerate(cases):
            with self.subTest(case=i):
                self.assertNoLeak(call)


class MarkSeedTest(unittest.TestCase):
    def test_seed_from_urandom(self):
        out = run_python("""
            import os, sys
            real = os.urandom
            calls = []
            def fake(seed):
                def urandom(n):
                    calls.append(n)
                    return seed
                return urandom
            for bad in (b"abc", b"abcde", "abcd", bytearray(4), None):
                os.urandom = fake(bad)
                try:
                    import qelvani.lib
                except RuntimeError as e:
                    print("bad:", e)
                sys.modules.pop("qelvani.lib", None)
            seed = bytes([1, 2, 3, 4])
            os.urandom = fake(seed)
            import qelvani.lib as lib
            expect = int.from_bytes(seed, sys.byteorder) + 1
            print(lib.gensym.next_mark() == expect, calls == [4] * 6)
            # A second start-up keeps the counter.
            def broken(n):
                raise OSError("called again")
            os.urandom = broken
            sys.modules.pop("qelvani.lib")
            import qelvani.lib as again
            print(again.gensym.next_mark() == expect + 1, again.symbol is lib.symbol)
        """)
        self.assertEqual(out.stdout,
                         "bad: os.urandom returned a bad seed\n" * 5 + "True True\nTrue True\n")
        self.assertEqual(out.stderr, "")

    def test_seed_bounds(self):
        for seed, first in [(b"\x00" * 4, 1), (b"\xff" * 4, 2**32)]:
            with self.subTest(seed=seed):
                out = run_python("""
                    import os
                    os.urandom = lambda n: %r
                    import qelvani.lib as lib
                    print(lib.gensym.next_mark(), lib.gensym())
                """ % (seed,))
                self.assertEqual(out.stdout.split(), [str(first), "<gensym>#%x" % (first + 1)])


class TeardownTest(unittest.TestCase):
    def test_atoms_outlive_the_module(self):
        # Atoms still referenced when the interpreter tears the module down
        # must survive it and free themselves later without a table.
        out = run_python("""
            import gc
            import qelvani.lib as lib
            class Holder:
                pass
            h = Holder()
            h.self = h
            h.atoms = [lib.symbol("a"), lib.keyword("k"), lib.gensym("g", marks=(1, 2)),
                       lib.gensym(), lib.gensym(lib.gensym("n", marks=3))]
            keep = [lib.symbol(str(i)) for i in range(100)]
            s = lib.symbol("s")
            print("ok")
        """)
        self.assertEqual(out.stdout, "ok\n")
        self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
