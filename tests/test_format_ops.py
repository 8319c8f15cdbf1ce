"""The format opcodes against the host's format().

OBJECT_FORMAT, OBJECT_FORMAT_CONST and FAST_FORMAT_CONST call the __format__
of an exact str, int or float directly; everything else (subclasses, bool,
other types, an empty format spec the host answers by its own shortcut) goes through
the host's format. Both ways must give the host's value or error.
"""

import decimal
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck


class MyInt(int):
    def __format__(self, spec):
        return "MyInt(%s)" % spec


class MyStr(str):
    pass


class BadFormat:
    def __format__(self, spec):
        return 42


VALUES = ["abc", "", "\u20ac\U0001F600", 0, 7, -12345, 2**70, 1.25, -0.0, float("nan"),
          float("inf"), True, MyInt(5), MyStr("s"), None, decimal.Decimal("1.5"), [1]]
SPECS = ["", ">6d", "<12", "^9", ">10.2f", "x", ",", "08.3f", "e", "s", "!", "%", "+"]

SP = spec(local=("x",))


def outcome(fn, *args):
    try:
        r = fn(*args)
    except Exception as exc:
        return ("raise", type(exc), str(exc))
    return ("value", type(r), r)


def forms(spec_value):
    return {
        "OBJECT_FORMAT": [(O.FAST, 0), (O.CONST, spec_value), (O.OBJECT_FORMAT, 2), (O.RETURN, 1)],
        "OBJECT_FORMAT_CONST": [(O.FAST, 0), (O.OBJECT_FORMAT_CONST, spec_value), (O.RETURN, 1)],
        "FAST_FORMAT_CONST": [(O.FAST_FORMAT_CONST, (0, spec_value)), (O.RETURN, 1)],
    }


class FormatOps(LeakCheck, unittest.TestCase):

    def test_against_the_host(self):
        for s in SPECS:
            for name, rows in forms(s).items():
                c = code(rows, SP)
                for x in VALUES:
                    with self.subTest(form=name, x=x, spec=s):
                        got = outcome(lambda: drive(lib.Expression(c, namespace(SP, x=x))()))
                        self.assertEqual(got, outcome(format, x, s))

    def test_without_a_format_spec(self):
        c = code([(O.FAST, 0), (O.OBJECT_FORMAT, 1), (O.RETURN, 1)], SP)
        for x in VALUES:
            with self.subTest(x=x):
                got = outcome(lambda: drive(lib.Expression(c, namespace(SP, x=x))()))
                self.assertEqual(got, outcome(format, x))

    def test_str_returned_and_errors(self):
        c = code(forms("")["OBJECT_FORMAT"], SP)
        with self.assertRaisesRegex(TypeError, "__format__ must return a str, not int"):
            drive(lib.Expression(c, namespace(SP, x=BadFormat()))())
        # a str x with an empty spec is the host's own object
        x = "unchanged"
        self.assertIs(drive(lib.Expression(c, namespace(SP, x=x))()), x)

    def test_non_str_spec(self):
        for name, rows in forms(5).items():
            with self.subTest(form=name):
                c = code(rows, SP)
                with self.assertRaises((TypeError, SystemError)):
                    drive(lib.Expression(c, namespace(SP, x=1.5))())

    def test_no_leaks(self):
        progs = [code(rows, SP) for s in (">10.2f", "x", "") for rows in forms(s).values()]

        def once():
            for c in progs:
                for x in (1.25, 300, "abc", MyInt(3), True):
                    try:
                        drive(lib.Expression(c, namespace(SP, x=x))())
                    except Exception:
                        pass
        self.assertNoLeak(once, repeat=300)


if __name__ == "__main__":
    unittest.main()
