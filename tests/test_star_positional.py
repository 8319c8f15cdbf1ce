"""Star calls of compiled functions with positional arguments only: the
argument tuple's items go straight to the function, whatever the operand
was, in plain and tail position, with the same errors as a direct call."""

import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, namespace, run, spec
from tests.support import LeakCheck


def ret(*rows):
    return list(rows) + [(O.RETURN, 1)]


AB = spec(local=("a", "b"))


def add2():
    nspec = spec(local=("a", "b"))
    return lib.function(code(ret((O.FAST, 0), (O.FAST, 1), ADD), nspec), namespace(),
                        lib.FormalsSpec(("a", "b")))


class Pair(tuple):
    pass


class StarPositionalTest(LeakCheck, unittest.TestCase):

    def test_operands(self):
        # Each operand twice: the second call runs in the frame the first
        # left in the function's cache.
        f = add2()
        operands = [("tuple", lambda: (1, 2)), ("tuple subclass", lambda: Pair((1, 2))),
                    ("list", lambda: [1, 2]), ("generator", lambda: (x for x in (1, 2)))]
        for name, operand in operands:
            for op in ("CALL_FAST_STAR", "TAIL_CALL_FAST_STAR"):
                with self.subTest(name, op=op):
                    for _ in range(2):
                        rows = [(O.CONST, operand()), (lib.OpCode[op], (0, 1))]
                        if op.startswith("TAIL"):
                            rows.append((O.CONST, "after"))
                        self.assertEqual(run(ret(*rows), AB, a=f), 3)

    def test_wrong_count_raises_as_a_direct_call(self):
        f = add2()
        for args in ((), (1,), (1, 2, 3)):
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as direct:
                    run(ret(*[(O.CONST, a) for a in args], (O.CALL_FAST, (0, len(args)))),
                        AB, a=f)
                with self.assertRaises(TypeError) as star:
                    run(ret((O.CONST, args), (O.CALL_FAST_STAR, (0, 1))), AB, a=f)
                self.assertEqual(str(star.exception), str(direct.exception))

    def test_arguments_outlive_the_tuple(self):
        # The function keeps its arguments after the tuple it got them from
        # is gone.
        keep = lib.function(code(ret((O.FAST, 0)), spec(local=("x",))), namespace(),
                            lib.FormalsSpec(("x",)))
        value = object()
        out = run(ret((O.CONST, [value]), (O.CALL_FAST_STAR, (0, 1))), AB, a=keep)
        self.assertIs(out, value)

    def test_no_leak(self):
        f = add2()
        rows = ret((O.CONST, (1, 2)), (O.CALL_FAST_STAR, (0, 1)))
        self.assertNoLeak(lambda: run(rows, AB, a=f), repeat=3000)


if __name__ == "__main__":
    unittest.main()
