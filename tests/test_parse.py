"""The source stream: reads with line and column, look-ahead, scans, checkpoints."""

import gc
import io
import os
import tempfile
import unittest
import weakref

import qelvani.lib as lib
from tests.support import LeakCheck, cycle_is_collected, run_python

BSS = lib.BaseSourceStream

NOT_INITIALIZED = "^BaseSourceStream is not initialized$"


def bss(text, **kwargs):
    return BSS(io.StringIO(text), **kwargs)


class RecordingStream(io.StringIO):
    """A StringIO that records every read, tell and seek made on it."""

    def __init__(self, text):
        super().__init__(text)
        self.calls = []

    def read(self, n=-1):
        self.calls.append(("read", n))
        return super().read(n)

    def tell(self):
        self.calls.append(("tell",))
        return super().tell()

    def seek(self, pos, whence=0):
        self.calls.append(("seek", pos))
        return super().seek(pos, whence)


class BytesStream:
    """A stream whose read gives bytes, not text."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def read(self, n):
        return self.inner.read(n)

    def tell(self):
        return self.inner.tell()

    def seek(self, pos):
        return self.inner.seek(pos)


class BadTellStream(io.StringIO):
    """A StringIO whose tell answers a fixed value."""

    def __init__(self, text, answer):
        super().__init__(text)
        self.answer = answer

    def tell(self):
        return self.answer


# Every operation that reaches the stream, as (name, call).
STREAM_OPERATIONS = [
    ("read", lambda s: s.read()),
    ("read 3", lambda s: s.read(3)),
    ("peek", lambda s: s.peek()),
    ("read_until", lambda s: s.read_until(str.isspace)),
    ("read_until_chars", lambda s: s.read_until_chars(")")),
    ("skip_whitespace", lambda s: s.skip_whitespace()),
    ("readline", lambda s: s.readline()),
    ("mark", lambda s: s.mark()),
    ("rewind", lambda s: s.rewind((0, 1, 0))),
]

# The operations that call tell() on the stream.
TELLING_OPERATIONS = [(name, op) for name, op in STREAM_OPERATIONS
                      if name not in ("read", "read 3", "rewind")]


class ConstructionTest(unittest.TestCase):
    def test_type_identity(self):
        self.assertEqual(BSS.__name__, "BaseSourceStream")
        self.assertEqual(BSS.__doc__, "Native base class for source stream with position tracking.")
        docs = {
            "read": "read(count=1) -> str\nRead count characters from the stream, tracking "
                    "position.",
            "peek": "peek(count=1) -> str\nPeek at count characters without consuming them.",
            "position": "position() -> (line, col)\nGet the current position in the stream.",
            "read_until": "read_until(testf) -> str\nRead until testf(char) returns True.\nThe "
                          "terminating character is not consumed.",
            "read_until_chars": "read_until_chars(terminators) -> str\nRead characters until a "
                                "terminating character is found.\nThe terminating character is "
                                "not consumed.",
            "skip_whitespace": "skip_whitespace() -> str\nSkip whitespace characters, returning "
                               "the skipped text.",
            "readline": "readline() -> str\nRead a line from the stream including the newline.",
            "mark": "mark() -> checkpoint\nCapture an opaque checkpoint of the current stream "
                    "state.",
            "rewind": "rewind(checkpoint) -> None\nRestore the stream state captured by a prior "
                      "mark().",
            "stream": "The underlying stream object",
            "filename": "The filename for error reporting",
            "lin": "The current line number (1-based)",
            "col": "The current column number (0-based)",
        }
        for name, doc in docs.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(BSS, name).__doc__, doc)

    def test_defaults_and_keywords(self):
        raw = io.StringIO("x")
        s = BSS(raw)
        self.assertIs(s.stream, raw)
        self.assertIsNone(s.filename)
        self.assertEqual((s.lin, s.col), (1, 0))
        self.assertEqual(s.position(), (1, 0))
        s = BSS(stream=raw, filename="a.qel", line=7, col=3)
        self.assertEqual((s.filename, s.lin, s.col), ("a.qel", 7, 3))
        marker = object()
        self.assertIs(BSS(raw, marker).filename, marker)

    def test_reinitialising_replaces_everything(self):
        first, second = io.StringIO("ab"), io.StringIO("xy")
        s = BSS(first, "one", 4, 4)
        s.read()
        s.__init__(second)
        self.assertIs(s.stream, second)
        self.assertIsNone(s.filename)
        self.assertEqual(s.position(), (1, 0))
        self.assertEqual(s.read(), "x")

    def test_bad_arguments(self):
        cases = [
            ((), {}),
            ((io.StringIO(), None, "1"), {}),
            ((io.StringIO(), None, 1, 1.5), {}),
            ((io.StringIO(), None, 1, 0, 9), {}),
            ((io.StringIO(),), {"name": "x"}),
        ]
        for args, kwargs in cases:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                BSS(*args, **kwargs)

    def test_attributes_are_read_only(self):
        s = bss("x")
        for name in ("stream", "filename", "lin", "col"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(s, name, None)

    def test_uninitialised_object(self):
        s = BSS.__new__(BSS)
        self.assertIsNone(s.stream)
        self.assertIsNone(s.filename)
        self.assertEqual((s.lin, s.col), (1, 0))
        self.assertEqual(s.position(), (1, 0))
        for name, op in STREAM_OPERATIONS:
            with self.subTest(op=name):
                with self.assertRaisesRegex(ValueError, NOT_INITIALIZED):
                    op(s)

    def test_callable_is_checked_before_the_stream(self):
        s = BSS.__new__(BSS)
        with self.assertRaisesRegex(TypeError, "^testf must be callable$"):
            s.read_until(1)


class ReadTest(unittest.TestCase):
    def test_position_after_each_character(self):
        cases = [
            ("ab\ncd", 1, 0, [(1, 1), (1, 2), (2, 0), (2, 1), (2, 2)]),
            ("\r\n", 3, 5, [(3, 0), (4, 0)]),
            ("a\rb", 1, 0, [(1, 1), (1, 0), (1, 1)]),
            ("\n\n", 1, 4, [(2, 0), (3, 0)]),
            ("\tx\t", 1, 0, [(1, 1), (1, 2), (1, 3)]),
            ("é漢😀\n", 1, 0, [(1, 1), (1, 2), (1, 3), (2, 0)]),
        ]
        for text, line, col, expected in cases:
            with self.subTest(text=text):
                s = bss(text, line=line, col=col)
                got = []
                for ch in text:
                    self.assertEqual(s.read(), ch)
                    got.append(s.position())
                self.assertEqual(got, expected)
                self.assertEqual(s.read(), "")
                self.assertEqual(s.position(), expected[-1])

    def test_bulk_read_tracks_like_single_reads(self):
        text = "a\tb\r\nçd\n\r漢😀 x\rz"
        one = bss(text)
        for _ in text:
            one.read()
        bulk = bss(text)
        self.assertEqual(bulk.read(len(text) + 10), text)
        self.assertEqual(bulk.position(), one.position())
        self.assertEqual(bulk.position(), (3, 1))

    def test_counts_below_one(self):
        s = bss("abc")
        for name, op, message in [("read", s.read, "read count must be >= 1"),
                                  ("peek", s.peek, "peek count must be >= 1")]:
            for count in (0, -1):
                with self.subTest(op=name, count=count):
                    with self.assertRaisesRegex(ValueError, "^%s$" % message):
                        op(count)
        self.assertEqual(s.stream.tell(), 0)
        self.assertEqual(s.position(), (1, 0))

    def test_bad_counts(self):
        s = bss("abc")
        for name in ("read", "peek"):
            for args in (("2",), (1.0,), (1, 2)):
                with self.subTest(op=name, args=args), self.assertRaises(TypeError):
                    getattr(s, name)(*args)
            with self.subTest(op=name, args="keyword"), self.assertRaises(TypeError):
                getattr(s, name)(count=1)
            with self.subTest(op=name, args="huge"), self.assertRaises(OverflowError):
                getattr(s, name)(2 ** 80)

    def test_peek_changes_nothing(self):
        s = bss("ab\ncd")
        s.read()
        self.assertEqual(s.peek(3), "b\nc")
        self.assertEqual(s.stream.tell(), 1)
        self.assertEqual(s.position(), (1, 1))
        self.assertEqual(s.peek(), "b")
        self.assertEqual(s.peek(100), "b\ncd")
        self.assertEqual(s.read(4), "b\ncd")
        self.assertEqual(s.peek(), "")

    def test_str_subclass_results_are_text(self):
        class Text(str):
            pass

        class SubclassStream(io.StringIO):
            def read(self, n=-1):
                return Text(super().read(n))

        s = BSS(SubclassStream("a\nb"))
        self.assertEqual(s.read(2), "a\n")
        self.assertEqual(s.position(), (2, 0))
        self.assertEqual(s.read_until_chars("x"), "b")

    def test_bytes_from_the_stream(self):
        s = BSS(BytesStream(b"a b\n"))
        with self.assertRaisesRegex(TypeError, r"^stream\.read\(\) must return str$"):
            s.read()
        self.assertEqual(s.position(), (1, 0))
        # A scan takes a non-str answer as the end of the stream.
        s = BSS(BytesStream(b"a b\n"))
        for name, op in [("read_until_chars", lambda: s.read_until_chars(" ")),
                         ("skip_whitespace", s.skip_whitespace), ("readline", s.readline),
                         ("read_until", lambda: s.read_until(str.isspace))]:
            with self.subTest(op=name):
                self.assertEqual(op(), "")
                self.assertEqual(s.stream.tell(), 0)
        self.assertEqual(s.peek(2), b"a ")


class ScanTest(unittest.TestCase):
    def test_read_until_chars(self):
        cases = [
            ("abc)d", ")", "abc", ")d"),
            ("abc", ")", "abc", ""),
            (")x", ")", "", ")x"),
            ("ab cd", " ()", "ab", " cd"),
            ("ab(cd", " ()", "ab", "(cd"),
            ("", ")", "", ""),
            ("abc", "", "abc", ""),
            ("naïve»rest", "»", "naïve", "»rest"),
            ("x😀y", "😀", "x", "😀y"),
        ]
        for text, terminators, taken, rest in cases:
            with self.subTest(text=text, terminators=terminators):
                s = bss(text)
                self.assertEqual(s.read_until_chars(terminators), taken)
                self.assertEqual(s.position(), (1, len(taken)))
                self.assertEqual(s.stream.read(), rest)

    def test_read_until_chars_bad_terminators(self):
        s = bss("abc")
        for terminators in (1, None, b")", [")"]):
            with self.subTest(terminators=terminators):
                with self.assertRaisesRegex(TypeError, "^terminators must be str$"):
                    s.read_until_chars(terminators)
        for args in ((), (")", "(")):
            with self.subTest(args=args), self.assertRaises(TypeError):
                s.read_until_chars(*args)
        self.assertEqual(s.read(), "a")

    def test_read_until_chars_tracks_lines(self):
        s = bss("ab\ncd\r\nef)")
        self.assertEqual(s.read_until_chars(")"), "ab\ncd\r\nef")
        self.assertEqual(s.position(), (3, 2))

    def test_read_until(self):
        seen = []

        def testf(ch):
            seen.append(ch)
            return ch.isspace()

        s = bss("abé def")
        self.assertEqual(s.read_until(testf), "abé")
        self.assertEqual(seen, ["a", "b", "é", " "])
        self.assertEqual(s.position(), (1, 3))
        self.assertEqual(s.read(), " ")
        self.assertEqual(bss("abc").read_until(lambda ch: False), "abc")
        self.assertEqual(bss("abc").read_until(lambda ch: ch), "")

    def test_read_until_bad_tests(self):
        s = bss("abc")
        for testf in (None, 1, "x"):
            with self.subTest(testf=testf):
                with self.assertRaisesRegex(TypeError, "^testf must be callable$"):
                    s.read_until(testf)
        with self.assertRaises(TypeError):
            s.read_until()

    def test_failing_test_leaves_line_and_col(self):
        class BadBool:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        def raises_at_c(ch):
            if ch == "c":
                raise KeyError(ch)
            return False

        for name, testf, error in [("raises", raises_at_c, KeyError),
                                   ("bad truth", lambda ch: BadBool(), ZeroDivisionError),
                                   ("wrong arity", lambda: True, TypeError)]:
            with self.subTest(testf=name):
                s = bss("x\nabcd")
                s.read(2)
                with self.assertRaises(error):
                    s.read_until(testf)
                self.assertEqual(s.position(), (2, 0))

    def test_skip_whitespace(self):
        cases = [
            (" \t\r\n x", " \t\r\n ", (2, 1)),
            ("\fx", "", (1, 0)),
            ("\vx", "", (1, 0)),
            ("\u00a0x", "", (1, 0)),
            ("\u3000x", "", (1, 0)),
            ("x ", "", (1, 0)),
            ("  \n\n", "  \n\n", (3, 0)),
            ("", "", (1, 0)),
        ]
        for text, skipped, position in cases:
            with self.subTest(text=text):
                s = bss(text)
                self.assertEqual(s.skip_whitespace(), skipped)
                self.assertEqual(s.position(), position)
                self.assertEqual(s.stream.read(), text[len(skipped):])

    def test_readline(self):
        s = bss("ab\ncd")
        self.assertEqual(s.readline(), "ab\n")
        self.assertEqual(s.position(), (2, 0))
        self.assertEqual(s.readline(), "cd")
        self.assertEqual(s.position(), (2, 2))
        self.assertEqual(s.readline(), "")
        s = bss("ab\r\ncd\rx\n\n")
        self.assertEqual(s.readline(), "ab\r\n")
        self.assertEqual(s.readline(), "cd\rx\n")
        self.assertEqual(s.position(), (3, 0))
        self.assertEqual(s.readline(), "\n")
        self.assertEqual(s.position(), (4, 0))

    def test_scan_reads_ahead_then_reads_once(self):
        raw = RecordingStream("ab)")
        s = BSS(raw)
        self.assertEqual(s.read_until_chars(")"), "ab")
        self.assertEqual(raw.calls, [("tell",), ("read", 1), ("read", 1), ("read", 1),
                                     ("seek", 0), ("read", 2)])
        raw.calls.clear()
        self.assertEqual(s.read_until_chars(")"), "")
        self.assertEqual(raw.calls, [("tell",), ("read", 1), ("seek", 2)])

    def test_long_line(self):
        text = "x" * 100000 + "\ny"
        s = bss(text)
        self.assertEqual(s.readline(), text[:-1])
        self.assertEqual(s.position(), (2, 0))

    def test_reinitialising_during_a_scan(self):
        # The scan keeps the stream it started on alive and finishes on it.
        holder = {}

        def testf(ch):
            if ch == "b":
                holder["s"].__init__(io.StringIO("zzz"))
            return ch == ")"

        s = holder["s"] = BSS(io.StringIO("abc)"))
        self.assertEqual(s.read_until(testf), "abc")
        self.assertEqual(s.read(), "z")


class CheckpointTest(unittest.TestCase):
    def test_rewind_restores_position_and_stream(self):
        s = bss("ab\ncd\r\nef")
        s.read(2)
        mark = s.mark()
        self.assertEqual(mark, (2, 1, 2))
        s.readline()
        s.skip_whitespace()
        s.read_until_chars("f")
        self.assertNotEqual(s.position(), (1, 2))
        self.assertIsNone(s.rewind(mark))
        self.assertEqual(s.position(), (1, 2))
        self.assertEqual(s.stream.tell(), 2)
        self.assertEqual(s.read(), "\n")

    def test_rewind_bad_checkpoints(self):
        s = bss("abc")
        s.read()
        for checkpoint in ((0, 1), (0, 1, 0, 0), ("0", 1, 0), (0, 1.0, 0), ()):
            with self.subTest(checkpoint=checkpoint), self.assertRaises(TypeError):
                s.rewind(checkpoint)
        # Anything but a tuple is a usage error, not an internal SystemError.
        for checkpoint, name in [([0, 1, 0], "list"), (None, "NoneType"), (5, "int")]:
            with self.subTest(checkpoint=checkpoint):
                with self.assertRaisesRegex(TypeError, "^checkpoint must be a tuple, not %s$"
                                            % name):
                    s.rewind(checkpoint)
        with self.assertRaises(TypeError):
            s.rewind()
        self.assertEqual(s.position(), (1, 1))
        self.assertEqual(s.stream.tell(), 1)

    def test_text_file_with_multibyte_characters(self):
        # A file's tell() answers byte offsets, not character counts; scans and
        # checkpoints must only ever seek back to positions it gave.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "src.qel")
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write("(λ x)\n  «漢» 😀\n")
            with open(path, encoding="utf-8", newline="") as f:
                s = BSS(f, path)
                self.assertEqual(s.read(), "(")
                self.assertEqual(s.read_until_chars(" )"), "λ")
                mark = s.mark()
                self.assertEqual(s.peek(3), " x)")
                self.assertEqual(s.readline(), " x)\n")
                self.assertEqual(s.position(), (2, 0))
                self.assertEqual(s.skip_whitespace(), "  ")
                self.assertEqual(s.read_until(str.isspace), "«漢»")
                self.assertEqual(s.position(), (2, 5))
                s.rewind(mark)
                self.assertEqual(s.position(), (1, 2))
                self.assertEqual(s.read(3), " x)")
                s.readline()
                s.skip_whitespace()
                s.read_until(str.isspace)
                self.assertEqual(s.readline(), " 😀\n")
                self.assertEqual(s.position(), (3, 0))
                self.assertEqual(s.readline(), "")

    def test_failing_seek_keeps_line_and_col(self):
        s = bss("abc")
        s.read()
        with self.assertRaises(ValueError):
            s.rewind((-1, 5, 5))
        self.assertEqual(s.position(), (1, 1))


class StreamFailureTest(unittest.TestCase):
    def test_closed_stream(self):
        for name, op in STREAM_OPERATIONS:
            with self.subTest(op=name):
                s = bss("ab\ncd")
                s.read(3)
                s.stream.close()
                with self.assertRaisesRegex(ValueError, "closed file"):
                    op(s)
                self.assertEqual(s.position(), (2, 0))

    def test_negative_tell_is_an_error(self):
        for answer in (-1, -7):
            for name, op in TELLING_OPERATIONS:
                with self.subTest(answer=answer, op=name):
                    s = BSS(BadTellStream("ab", answer))
                    with self.assertRaisesRegex(ValueError, "^stream.tell\\(\\) returned a "
                                                "negative position: %d$" % answer):
                        op(s)
                    self.assertEqual(s.position(), (1, 0))

    def test_tell_that_is_not_a_signed_size(self):
        for answer, error in [("0", TypeError), (0.0, TypeError), (None, TypeError),
                              (2 ** 64, OverflowError)]:
            for name, op in TELLING_OPERATIONS:
                with self.subTest(answer=answer, op=name), self.assertRaises(error):
                    op(BSS(BadTellStream("ab", answer)))

    def test_stream_errors_pass_through(self):
        class Broken:
            def __init__(self, failing):
                self.failing = failing
                self.inner = io.StringIO("abc")

            def __getattr__(self, name):
                if name == self.failing:
                    raise OSError("no " + name)
                return getattr(self.inner, name)

        # The stream methods each operation calls.
        uses = {"read": "read", "read 3": "read", "peek": "tell read seek", "mark": "tell",
                "rewind": "seek"}
        for method in ("read", "tell", "seek"):
            for name, op in STREAM_OPERATIONS:
                with self.subTest(method=method, op=name):
                    s = BSS(Broken(method))
                    if method not in uses.get(name, "tell read seek"):
                        op(s)
                        continue
                    with self.assertRaisesRegex(OSError, "^no %s$" % method):
                        op(s)
                    self.assertEqual(s.position(), (1, 0))

    def test_stream_without_methods(self):
        for name, op in STREAM_OPERATIONS:
            with self.subTest(op=name), self.assertRaises(AttributeError):
                op(BSS(object()))


class SubclassTest(unittest.TestCase):
    def test_reader_subclass(self):
        class Reader(BSS):
            def __init__(self, text, filename):
                super().__init__(io.StringIO(text), filename)
                self.tokens = []

            def read_token(self):
                self.skip_whitespace()
                token = self.read_until_chars(" ()\n")
                if not token:
                    token = self.read()
                self.tokens.append((token, self.position()))
                return token

        r = Reader("(def x\n  42)", "t.qel")
        while r.read_token():
            pass
        self.assertEqual([t for t, _ in r.tokens], ["(", "def", "x", "42", ")", ""])
        self.assertEqual(r.tokens[3], ("42", (2, 4)))
        self.assertEqual(r.filename, "t.qel")
        self.assertIsInstance(r, BSS)

    def test_subclass_without_super_init(self):
        class Lazy(BSS):
            def __init__(self):
                pass

        s = Lazy()
        self.assertIsNone(s.stream)
        with self.assertRaisesRegex(ValueError, NOT_INITIALIZED):
            s.read()

    def test_subclass_overrides_are_not_used_natively(self):
        # The scans call the wrapped stream, not the object's own read.
        class Loud(BSS):
            def read(self, count=1):
                return super().read(count).upper()

        s = Loud(io.StringIO("ab c"))
        self.assertEqual(s.read_until_chars(" "), "ab")
        self.assertEqual(s.read(), " ")
        self.assertEqual(s.read(), "C")

    def test_subclass_cycle_is_collected(self):
        class Node(BSS):
            pass

        s = Node(io.StringIO("x"))
        s.me = s
        ref = weakref.ref(s)
        del s
        gc.collect()
        self.assertIsNone(ref())


class NativeMethodsTest(unittest.TestCase):
    def test_no_keywords_or_arguments_where_none_are_taken(self):
        s = bss("abc")
        for name in ("position", "skip_whitespace", "readline", "mark"):
            with self.subTest(op=name), self.assertRaises(TypeError):
                getattr(s, name)(1)


class TeardownTest(unittest.TestCase):
    def test_streams_work_after_the_owner_is_torn_down(self):
        # A re-import makes a second module; dropping the first (the owner)
        # tears the runtime down while streams made through the second live
        # on. Their operations must still reach the stream's methods.
        out = run_python("""
            import gc, importlib, io, sys
            import qelvani.lib as first
            sys.modules.pop("qelvani.lib")
            second = importlib.import_module("qelvani.lib")
            s = second.BaseSourceStream(io.StringIO("ab\\n c)d"))
            del first
            gc.collect()
            print(repr(s.read()), repr(s.peek(2)), repr(s.readline()),
                  repr(s.skip_whitespace()), repr(s.read_until_chars(")")), s.mark())
        """)
        self.assertEqual(out.stderr, "")
        self.assertEqual(out.stdout, "'a' 'b\\n' 'b\\n' ' ' 'c' (5, 2, 2)\n")


class LeakTest(LeakCheck, unittest.TestCase):
    def test_reads_and_scans(self):
        def cycle():
            s = BSS(io.StringIO(" \tab\ncd)é😀\r\nxyz"), "f.qel", 3, 4)
            s.skip_whitespace()
            s.read_until_chars(")")
            s.peek(2)
            s.read(3)
            mark = s.mark()
            s.read_until(str.isspace)
            s.readline()
            s.rewind(mark)
            s.position()
            s.__init__(io.StringIO("again"))
            s.read(2)
        self.assertNoLeak(cycle)

    def test_error_paths(self):
        closed = io.StringIO("x")
        closed.close()
        uninitialised = BSS.__new__(BSS)
        negative = BSS(BadTellStream("ab", -1))
        byte_stream = BSS(BytesStream(b"ab"))

        def failing_test(ch):
            raise KeyError(ch)

        attempts = [
            lambda: BSS(closed).read_until_chars(")"),
            lambda: uninitialised.readline(),
            lambda: negative.mark(),
            lambda: negative.skip_whitespace(),
            lambda: byte_stream.read(),
            lambda: bss("abc").read_until(failing_test),
            lambda: bss("abc").read_until_chars(5),
            lambda: bss("abc").rewind([0, 1, 0]),
            lambda: bss("abc").rewind((0, 1)),
            lambda: bss("abc").read(0),
            lambda: BSS(),
        ]

        def cycle():
            for attempt in attempts:
                try:
                    attempt()
                except (ValueError, TypeError, KeyError):
                    pass
        self.assertNoLeak(cycle)

    def test_subclass_instances(self):
        class Reader(BSS):
            pass

        def cycle():
            r = Reader(io.StringIO("ab\n"), "x")
            r.extra = [r]
            r.readline()
        self.assertNoLeak(cycle)

    def test_cycles_through_stream_and_filename_are_collected(self):
        # The collector must see the stream and the filename a stream holds:
        # each maker leaves a cycle that runs through one of them.
        class Reader(BSS):
            pass

        class Name:
            pass

        def through_stream(box):
            s = bss("ab")
            s.stream.back = (s, box)

        def through_filename(box):
            name = Name()
            name.back = (BSS(io.StringIO("ab"), name), box)

        def own_stream(box):
            # A subclass instance reading from itself.
            r = Reader(io.StringIO("ab"))
            r.box = box
            r.__init__(r)

        def reinitialised(box):
            r = Reader(io.StringIO("ab"))
            r.read()
            r.__init__(io.StringIO("cd"), [r, box])

        for make in (through_stream, through_filename, own_stream, reinitialised):
            with self.subTest(make.__name__):
                self.assertTrue(cycle_is_collected(make))
                self.assertNoLeak(lambda: make(None), repeat=2000)


if __name__ == "__main__":
    unittest.main()
