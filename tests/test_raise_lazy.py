"""A handler that reads its exception only through what the records never
change (its arguments, their sizes, str() of the exception or of an
argument) lets the records and synthetic frames wait; anything that could
look at the exception while the handler runs sees what a handler that
hands it to host code at once sees.

Each program is compiled from Python source in the four forms (fused and
simple rows, cache slots on and off). The looking cases differ from the
reference program only in the handler's line, so the records and the
traceback (frame names, lines, pcs, the "qelvani.native" frames) that the
looking code describes must equal the reference's.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.support import REPO, LeakCheck
from tests.test_raise_records import Describe

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

FORMS = (("fused", False, True), ("fused nc", False, False),
         ("simple", True, True), ("simple nc", True, False))

# The handler line is the only line that changes; len and str are
# parameters only where a case rebinds them.
PROGRAM = '''
def f1(cls, x):
    raise cls(x)
def f2(cls, x):
    return f1(cls, x)
def main(n, cls, x, peek, len, str):
    total = 0
    for i in range(n):
        try:
            f2(cls, x)
        except Exception as e:
            total += %s
    return total
'''


def program(handler):
    return PROGRAM % handler


class Alias(ValueError):
    """Reads its arguments under another name too."""
    also = BaseException.args


class LooksTest(unittest.TestCase):
    """Host code that runs inside len() or str() while the handler runs
    sees the records and the synthetic frames the catch would have made."""

    maxDiff = None

    def seen(self, handler, bound):
        """What peek saw of sys.exception() over two passes, per form;
        `bound` is the class raised, its argument, len and str, made over
        self.look, the peek of the run."""
        out = {}
        for label, simple, cache in FORMS:
            seen = []

            def peek(*_):
                seen.append(Describe(self).exc(sys.exception()))
                return 1

            self.look = peek
            main = pycomp.compile_module(program(handler), simple=simple, cache=cache,
                                         filename="lazy.py")["main"]
            cls, x, len_, str_ = bound
            lib.demand_call(main, 2, cls, x, self.peek, len_, str_)
            out[label] = seen
        return out

    def peek(self, *_):
        return self.look()

    def test_what_runs_inside_the_handler_sees_the_records(self):
        def arg_str(peek):
            class Arg:
                def __str__(self):
                    peek()
                    return "a"
            return ValueError, Arg(), len, str

        def arg_len(peek):
            class Arg:
                def __len__(self):
                    peek()
                    return 1
            return ValueError, Arg(), len, str

        def arg_and(peek):
            class Arg:
                def __and__(self, other):
                    peek()
                    return 1
            return ValueError, Arg(), len, str

        def class_str(peek):
            class Loud(ValueError):
                def __str__(self):
                    peek()
                    return "loud"
            return Loud, 7, len, str

        cases = [
            ("an argument's __str__", "len(str(e))", arg_str),
            ("an argument's __str__, read as an item", "len(str(e.args[0]))", arg_str),
            ("an argument's __len__", "len(e.args[0])", arg_len),
            ("an argument's __and__", "e.args[0] & 7", arg_and),
            ("the class's __str__", "len(str(e))", class_str),
            ("len rebound", "len(e.args)", lambda peek: (ValueError, 7, peek, str)),
            ("str rebound", "len(str(e))",
             lambda peek: (ValueError, 7, len, lambda v: "s" if peek() else "")),
        ]
        for label, handler, make in cases:
            with self.subTest(label):
                bound = make(self.peek)
                want = self.seen("peek(e)", bound)
                for views in want.values():
                    self.assertEqual(len(views), 2)
                    self.assertEqual([entry[0] for entry in views[0]["tb"]], ["native"] * 3)
                    self.assertEqual(len(views[0]["records"]), 3)
                self.assertEqual(self.seen(handler, bound), want)


class ReadsTest(unittest.TestCase, LeakCheck):
    """Handlers that only read: the same answers as the host running the
    same source, and nothing left behind however the exception dies."""

    def test_reads_give_what_the_host_gives(self):
        handlers = ["len(e.args)", "len(str(e))", "len(str(e.args[0]))", "len(e.args[0])",
                    "len(e.also)", "e.args[0] & 7", "e.args[1] * 2"]
        # A host number too long to convert makes str() raise in the handler.
        values = [7, -12345678901234567890, 10 ** 5000, 2.5, "text", None, True, (1, 2), ""]
        py = {h: pycomp.python_module(program(h)) for h in handlers}
        for label, simple, cache in FORMS:
            for handler in handlers:
                main = pycomp.compile_module(program(handler), simple=simple, cache=cache)["main"]
                for i, x in enumerate(values):
                    for cls in (ValueError, KeyError, Exception, Alias):
                        with self.subTest(form=label, handler=handler, value=i, cls=cls.__name__):
                            want = self.outcome(py[handler]["main"], cls, x)
                            self.assertEqual(self.outcome(main, cls, x, compiled=True), want)

    @staticmethod
    def outcome(main, cls, x, compiled=False):
        call = (lambda: lib.demand_call(main, 3, cls, x, None, len, str)) if compiled else \
            (lambda: main(3, cls, x, None, len, str))
        try:
            return ("value", call())
        except Exception as exc:  # the outcome is what is compared
            return ("raise", type(exc).__name__, str(exc))

    def test_reading_loops_leak_nothing(self):
        for label, simple, cache in FORMS:
            for handler in ("len(e.args)", "len(str(e))", "e.args[0] & 7"):
                with self.subTest(form=label, handler=handler):
                    main = pycomp.compile_module(program(handler), simple=simple,
                                                 cache=cache)["main"]
                    self.assertNoLeak(lambda: lib.demand_call(main, 5, ValueError, 3, None, len, str),
                                      repeat=2000)


if __name__ == "__main__":
    unittest.main()
