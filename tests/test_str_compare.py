"""Orderings of two exact strs at the comparison sites (the elected str
bodies of CHECK_COMPARE and OBJECT_COMPARE, and CHECK_COMPARE_FAST): the
host's answers for every comparison, with and without cache slots; str
subclasses and mixed operands keep the generic path and its errors.
"""

import unittest

import qelvani.lib as lib
import tests.test_electors as electors
from tests.qelasm import O, run, spec

COMPARISONS = electors.COMPARISONS


class Rich(str):
    """A str whose ordering answers otherwise."""

    def __lt__(self, other):
        return "rich"


def strs():
    base = ["", "a", "ab", "b", "\u00e9", "\u20ac", "\U0001F600", "a\U0001F600", "aa" * 40]
    # equal strings as distinct objects, and the same object on both sides
    return base + ["".join(["a", "b"]), "".join(["\u20ac"])]


PAIRS = [(a, b) for a in strs() for b in strs()]
# after the strs: a subclass, and a str against an int (a TypeError)
TAIL = [(Rich("a"), "b"), ("a", Rich("b")), ("a", 1), (1, "a")]


class StrCompareSites(unittest.TestCase):
    check_site = electors.ElectorDifferential.check_site

    def test_stack_sites(self):
        for name, fn in COMPARISONS:
            for site in ("compare", "check"):
                want = fn if site == "compare" else (lambda a, b, f=fn: bool(f(a, b)))
                with self.subTest(site=site, op=name):
                    self.check_site(site, name, want, PAIRS + TAIL + PAIRS)

    def test_fast_site(self):
        nspec = spec(("a", "b"))
        for name, fn in COMPARISONS:
            rows = [(O.CHECK_COMPARE_FAST, (lib.Compare[name], 0, 1, "no")), (O.RETURN_CONST, True),
                    (O.LABEL, "no"), (O.RETURN_CONST, False)]
            for a, b in PAIRS + TAIL:
                with self.subTest(op=name, a=a, b=b):
                    try:
                        want = ("value", bool(fn(a, b)))
                    except TypeError as exc:
                        want = ("raise", str(exc))
                    try:
                        got = ("value", run(rows, nspec, a=a, b=b))
                    except TypeError as exc:
                        got = ("raise", str(exc))
                    self.assertEqual(got, want)
        # a constant on the right
        rows = [(O.CHECK_COMPARE_FAST, (lib.Compare.LT | 0x20, 0, "m", "no")), (O.RETURN_CONST, True),
                (O.LABEL, "no"), (O.RETURN_CONST, False)]
        self.assertEqual([run(rows, nspec, a=a) for a in ("a", "m", "z", "")],
                         [True, False, False, True])


if __name__ == "__main__":
    unittest.main()
