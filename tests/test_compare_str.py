"""Comparisons of str operands in every compare form, against CPython.

Two exact str are compared in line (identity, length, kind, code units; an
ordering by code points); a str subclass and a str against anything else
keep the host's comparison. Each table runs through the forms a compiler can
emit (branch and value sites over fast slots, constants and the stack, by
bench/pycomp.py in simple and fused rows with cache slots on and off) and
through the name and fused-chain forms assembled by hand, and must give what
CPython gives: the same verdicts, the same result objects, the same errors.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, run, spec
from tests.support import REPO, LeakCheck
from tests.test_pycomp import FORMS, outcome

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

C = lib.Compare


def built(*parts):
    """A str made at run time: never the interned or cached object of its text."""
    return "".join(parts)


class Loud(str):
    """A str subclass whose comparisons answer with their own objects."""

    def __eq__(self, other):
        return "eq"

    def __ne__(self, other):
        return ""

    def __lt__(self, other):
        return ["lt"]

    __hash__ = str.__hash__


class Quiet(str):
    """A str subclass that keeps str's comparisons."""


SHARED = built("sha", "red")
PLAIN = sys.intern(built("pla", "in"))

# (label, left, right): exact str pairs of every shape the in-line comparison
# decides, then operands that must keep the host's comparison.
PAIRS = [
    ("same object", SHARED, SHARED),
    ("equal, not identical", built("ab", "c"), built("a", "bc")),
    ("interned and built", PLAIN, built("pl", "ain")),
    ("both interned, differ", sys.intern("abcde"), sys.intern("abcdf")),
    ("shorter", "abc", built("abc", "d")),
    ("same length, differ", built("abc"), built("abd")),
    ("one char", built(","), ","),
    ("one char, differ", built("x"), ","),
    ("empty", "", built("")),
    ("empty and not", "", "a"),
    ("ucs-2 equal", built("\xe9\u20ac", "x"), built("\xe9", "\u20acx")),
    ("ucs-4 equal", built("\U0001f600", "a"), built("\U0001f600a")),
    ("latin-1 and ucs-2", "\xe9", "\u0119"),
    ("latin-1 top and ucs-2", "\xff", "\u0100"),
    ("ucs-2 top and ucs-4", "\uffff", built("\U00010000")),
    ("ucs-2 and ucs-4, same length", built("a\u20ac"), built("a\U0001f600")),
    ("lone surrogate", built("\ud800"), built("\ud800")),
    ("loud subclass left", Loud("abc"), "abc"),
    ("loud subclass right", "abc", Loud("abd")),
    ("quiet subclass", Quiet("abc"), built("abc")),
    ("str and int", "1", 1),
    ("int and str", 1, "1"),
    ("str and None", "a", None),
]

OPS = {C.EQ: "==", C.NE: "!=", C.LT: "<", C.LE: "<=", C.GT: ">", C.GE: ">="}

# Each function runs every pair through one site, so that a site elected
# for two exact str then sees a subclass or a non-str and must answer as the
# host does; a failing comparison is caught per pair.
SOURCE_TEMPLATE = '''
def value_slots(pairs):
    out = []
    for a, b in pairs:
        try:
            out.append(a {op} b)
        except TypeError as e:
            out.append(str(e))
    return out

def branch_slots(pairs):
    out = []
    for a, b in pairs:
        try:
            if a {op} b:
                out.append(1)
            else:
                out.append(0)
        except TypeError as e:
            out.append(str(e))
    return out

def branch_stack(pairs):
    out = []
    for a, b in pairs:
        box = [a, b]
        try:
            if box[0] {op} box[1]:
                out.append(1)
            else:
                out.append(0)
        except TypeError as e:
            out.append(str(e))
    return out

def branch_left_stack(pairs):
    out = []
    for a, b in pairs:
        box = [a]
        try:
            if box[0] {op} b:
                out.append(1)
            else:
                out.append(0)
        except TypeError as e:
            out.append(str(e))
    return out

def while_ne(items):
    # The loop test over two slots: runs until a value equals the last one.
    i = 0
    last = items[-1]
    cur = items[0]
    while cur != last:
        i += 1
        cur = items[i]
    return i

def constants(xs):
    out = []
    for x in xs:
        try:
            out.append((x {op} "plain", x {op} ",", x {op} "", x {op} "\\u20ac",
                        "plain" {op} x, "\\U0001f600a" {op} x))
            if x {op} "plain":
                out.append(1)
            if "," {op} x:
                out.append(2)
            if x {op} "\\xe9\\u20acx":
                out.append(3)
            if x {op} "":
                out.append(4)
        except TypeError as e:
            out.append(str(e))
    return out
'''


def lefts():
    """Every left operand of the table, and some equal to the constants."""
    return [a for _, a, _ in PAIRS] + [built("pla", "in"), built(","), built("\xe9\u20ac", "x"),
                                       built("\U0001f600", "a"), Loud("plain")]


class CompiledFormsTest(unittest.TestCase):
    """The sites bench/pycomp.py emits, in each of its four forms."""

    def assertSameAsCPython(self, source, fn, arg):
        expected = outcome(lambda: pycomp.python_module(source)[fn](arg))
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                f = pycomp.compile_module(source, simple=simple, cache=cache)[fn]
                # Twice: the second run finds the sites elected by the first.
                self.assertEqual(outcome(lambda: lib.demand_call(f, arg)), expected)
                self.assertEqual(outcome(lambda: lib.demand_call(f, arg)), expected)

    def test_pairs_through_every_site(self):
        pairs = [(a, b) for _, a, b in PAIRS]
        for op in OPS.values():
            source = SOURCE_TEMPLATE.format(op=op)
            for fn in ("value_slots", "branch_slots", "branch_stack", "branch_left_stack"):
                with self.subTest(op=op, fn=fn):
                    self.assertSameAsCPython(source, fn, pairs)
            with self.subTest(op=op, fn="constants"):
                self.assertSameAsCPython(source, "constants", lefts())

    def test_each_pair_on_a_fresh_site(self):
        # Each pair has sites of its own, whose first operands are the pair
        # itself: their election sees the subclass or the non-str, not an
        # earlier exact str.
        shapes = {
            "value": "def {name}(a, b):\n    return a {op} b\n",
            "branch": "def {name}(a, b):\n    if a {op} b:\n        return 1\n    return 0\n",
            "stack": "def {name}(a, b):\n    box = [a, b]\n"
                     "    if box[0] {op} box[1]:\n        return 1\n    return 0\n",
        }
        names = {}
        source = ""
        for i, (label, a, b) in enumerate(PAIRS):
            for j, op in enumerate(("==", "!=", "<")):
                for shape, text in shapes.items():
                    name = "f_%d_%d_%s" % (i, j, shape)
                    names[name] = (label, op, shape, a, b)
                    source += text.format(name=name, op=op)
        host = pycomp.python_module(source)
        for form, simple, cache in FORMS:
            module = pycomp.compile_module(source, simple=simple, cache=cache)
            for name, (label, op, shape, a, b) in names.items():
                with self.subTest(label, op=op, shape=shape, form=form):
                    expected = outcome(lambda: host[name](a, b))
                    for _ in range(2):
                        self.assertEqual(outcome(lambda: lib.demand_call(module[name], a, b)),
                                         expected)

    def test_loop_test_over_slots(self):
        source = SOURCE_TEMPLATE.format(op="==")
        items = [built("x", str(i)) for i in range(20)] + [built("x", "19")]
        for case in (items, [built("s"), "s"], ["\u20ac", "a", built("\u20ac")]):
            with self.subTest(case[-1]):
                self.assertSameAsCPython(source, "while_ne", case)


def assembled_rows(form, kind, left, right):
    """Rows comparing left and right by one hand-assembled form; the value
    forms return the result object, the branch forms "yes" or "no"."""
    setup = [(O.CONST, left), (O.FAST_STORE, 0), (O.CONST, right), (O.FAST_STORE, 1)]
    branch = [(O.RETURN_CONST, "yes"), (O.LABEL, "L"), (O.RETURN_CONST, "no")]
    if form == "check var":
        return setup + [(O.CHECK_COMPARE_VAR, (kind, "a", "b", "L"))] + branch
    if form == "check var const":
        return setup + [(O.CHECK_COMPARE_VAR, (kind | 0x20, "a", right, "L"))] + branch
    if form == "check fast":
        return setup + [(O.CHECK_COMPARE_FAST, (kind, 0, 1, "L"))] + branch
    if form == "check fast const":
        return setup + [(O.CHECK_COMPARE_FAST, (kind | 0x10, left, 1, "L"))] + branch
    if form == "check stack":
        return setup + [(O.FAST, 0), (O.FAST, 1), (O.CHECK_COMPARE, (kind, 2, "L", 0))] + branch
    if form == "value stack":
        return setup + [(O.FAST, 0), (O.CONST, right), (O.OBJECT_COMPARE, (kind << 8) | 2),
                        (O.RETURN, 1)]
    # The fused chains: left kind slot-or-name kind right, the middle the
    # right operand again (so the chain is left op right op right).
    if form == "value fast chain":
        return setup + [(O.OBJECT_COMPARE_FAST, (kind, left, 1, right)), (O.RETURN, 1)]
    return setup + [(O.OBJECT_COMPARE_VAR, (kind, left, "b", right)), (O.RETURN, 1)]


ASSEMBLED = ["check var", "check var const", "check fast", "check fast const", "check stack",
             "value stack", "value fast chain", "value var chain"]


def host_answer(form, kind, left, right):
    """What CPython answers for the same comparison in the same form."""
    op = OPS[kind]
    try:
        if form.endswith("chain"):
            value = eval("l %s r %s r" % (op, op), {"l": left, "r": right})
        else:
            value = eval("l %s r" % op, {"l": left, "r": right})
        if form.startswith("check"):
            return ("value", "yes" if value else "no")
        return ("value", type(value), value)
    except TypeError as exc:
        return ("raise", TypeError, str(exc))


class AssembledFormsTest(LeakCheck, unittest.TestCase):
    """Every compare opcode, assembled by hand, with cache slots on and off."""

    def answer(self, rows, cache):
        try:
            value = run(rows, spec(local=("a", "b")), cache=cache)
        except TypeError as exc:
            return ("raise", TypeError, str(exc))
        if isinstance(value, str) and value in ("yes", "no"):
            return ("value", value)
        return ("value", type(value), value)

    def test_every_opcode_and_pair(self):
        for form in ASSEMBLED:
            for kind in OPS:
                for label, left, right in PAIRS:
                    expected = host_answer(form, kind, left, right)
                    for cache in (True, False):
                        with self.subTest(form, op=OPS[kind], pair=label, cache=cache):
                            rows = assembled_rows(form, kind, left, right)
                            self.assertEqual(self.answer(rows, cache), expected)

    def test_no_leak(self):
        source = SOURCE_TEMPLATE.format(op="==")
        pairs = [(a, b) for _, a, b in PAIRS if type(a) is str and type(b) is str]
        for label, simple, cache in FORMS:
            with self.subTest(form=label):
                f = pycomp.compile_module(source, simple=simple, cache=cache)["branch_stack"]
                self.assertNoLeak(lambda: lib.demand_call(f, pairs), repeat=2000)


if __name__ == "__main__":
    unittest.main()
