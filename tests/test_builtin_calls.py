"""Calls of the host's builtin functions from compiled code (`len`,
`isinstance`, `operator.neg`, `divmod`, `pow`, builtins that call back into
compiled special methods, builtins that raise), by every plain call form a
compiler emits (the callee pushed, read from a fast slot or from a
global), give what CPython gives running the same source, values and
errors alike.
"""

import os
import sys
import unittest

import qelvani.lib as lib
from tests.support import REPO, LeakCheck
from tests.test_pycomp import Differential

sys.path.insert(0, os.path.join(REPO, "bench"))
import pycomp  # noqa: E402

SOURCE = '''
neg = __import__("operator").neg


class A:
    pass


class B(A):
    def __init__(self, k):
        self.k = k

    def __len__(self):
        return self.k


def main():
    f = len
    g = isinstance
    out = []
    for x in [1, -5, 10 ** 30, "ab", (1, 2), [], A(), B(3), True]:
        row = [isinstance(x, A), g(x, (int, str)), isinstance(x, int), callable(x)]
        if not isinstance(x, int) and not (isinstance(x, A) and not isinstance(x, B)):
            row += [len(x), f(x)]
        if isinstance(x, int):
            row += [neg(x), divmod(x, 3), pow(x, 2, 7), abs(x), max(x, 1, 2, 3, -1)]
        len(out)
        out.append(row)
    bs = [B(4), B(2), B(9)]
    out.append([min(bs, key=len).k, max(map(len, bs)), sum(map(len, bs))])
    return out
'''

RAISING = [
    ("len of an int", "def main():\n    return len(5)\n"),
    ("divmod by zero", "def main():\n    return divmod(1, 0)\n"),
    ("isinstance with a bad class", "def main():\n    return isinstance(1, 3)\n"),
    ("a compiled __len__ raising", "class C:\n    def __len__(self):\n        raise KeyError('k')\n"
                                   "def main():\n    f = len\n    return f(C())\n"),
]


class BuiltinCallTest(Differential, unittest.TestCase):
    def test_values_agree_in_every_form(self):
        self.assertSameAsCPython(SOURCE)

    def test_errors_agree(self):
        for name, source in RAISING:
            with self.subTest(name):
                self.assertSameAsCPython(source)


class BuiltinCallLeakTest(LeakCheck, unittest.TestCase):
    def test_builtin_calls_leak_nothing(self):
        for simple in (False, True):
            with self.subTest(simple=simple):
                main = pycomp.compile_module(SOURCE, simple=simple)["main"]
                self.assertNoLeak(lambda: lib.demand_call(main), repeat=300)


if __name__ == "__main__":
    unittest.main()
