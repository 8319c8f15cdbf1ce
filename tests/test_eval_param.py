"""The parameter reading opcodes PARAM and PARAM_CONST, and how they see the
extents of PUSH_PARAM / POP_PARAM."""

import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, run, spec
from tests.support import LeakCheck

UNBOUND = "^Param p has no binding and no default$"


def bound_in_domain(rows, value="bound", nspec=None, **bindings):
    """Runs rows in a coroutine made inside a Domain whose root cell for "p"
    holds value (the coroutine takes that domain with it)."""
    expr = expression(rows, nspec, **bindings)
    with lib.Domain():
        lib.ParamRef("p").store(value)
        coro = expr()
    return drive(coro)


class ParamConstTest(unittest.TestCase, LeakCheck):
    def test_unbound_pushes_the_constant(self):
        marker = object()
        for default in (None, 0, marker):
            with self.subTest(default=default):
                self.assertIs(run([(O.PARAM_CONST, ("p", default)), (O.RETURN, 1)]), default)

    def test_bound_in_the_domain(self):
        self.assertEqual(bound_in_domain([(O.PARAM_CONST, ("p", "d")), (O.RETURN, 1)]), "bound")
        # Even a None value counts as bound.
        self.assertIsNone(bound_in_domain([(O.PARAM_CONST, ("p", "d")), (O.RETURN, 1)], None))

    def test_a_domain_entered_later_is_not_consulted(self):
        # The coroutine snapshots its domain when it is made; a Domain entered
        # around the drive only is not the running context's.
        coro = expression([(O.PARAM_CONST, ("p", "d")), (O.RETURN, 1)])()
        with lib.Domain():
            lib.ParamRef("p").store("bound")
            self.assertEqual(drive(coro), "d")

    def test_no_leak(self):
        value = object()

        def once():
            bound_in_domain([(O.PARAM_CONST, ("p", None)), (O.PARAM_CONST, ("q", value)),
                             (O.BUILD_LIST, 2), (O.RETURN, 1)], value)
        self.assertNoLeak(once, repeat=2000)


class ParamTest(unittest.TestCase, LeakCheck):
    def test_default_on_the_stack(self):
        rows = [(O.CONST, "below"), (O.CONST, "dflt"), (O.PARAM, ("p", 1)), (O.BUILD_LIST, 2),
                (O.RETURN, 1)]
        self.assertEqual(run(rows), ["below", "dflt"])
        # A bound value takes the default's place.
        self.assertEqual(bound_in_domain(rows), ["below", "bound"])

    def test_without_default(self):
        rows = [(O.CONST, "below"), (O.PARAM, ("p", 0)), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(bound_in_domain(rows), ["below", "bound"])
        with self.assertRaisesRegex(NameError, UNBOUND):
            run(rows)

    def test_default_underrun(self):
        with self.assertRaises(RuntimeError):
            bound_in_domain([(O.PARAM, ("p", 1)), (O.RETURN, 1)])

    def test_no_leak(self):
        value = object()
        ok = [(O.CONST, value), (O.PARAM, ("p", 1)), (O.PARAM, ("p", 0)), (O.BUILD_LIST, 2),
              (O.RETURN, 1)]

        def once():
            bound_in_domain(ok, value)
            with self.assertRaises(NameError):
                run([(O.PARAM, ("p", 0)), (O.RETURN, 1)])
        self.assertNoLeak(once, repeat=2000)


class ParamExtentTest(unittest.TestCase):
    """PARAM and PARAM_CONST inside and after a parameter extent (the extent
    opcodes are built with the other extents)."""

    def read(self):
        return (O.PARAM_CONST, ("p", "dflt"))

    def test_extent_shadows_and_pop_restores(self):
        rows = [(O.CONST, "inner"), (O.PUSH_PARAM, ("p",)), self.read(), (O.CONST, "d"),
                (O.PARAM, ("p", 1)), (O.POP_PARAM, None), self.read(), (O.BUILD_LIST, 3),
                (O.RETURN, 1)]
        self.assertEqual(run(rows), ["inner", "inner", "dflt"])
        self.assertEqual(bound_in_domain(rows, "root"), ["inner", "inner", "root"])

    def test_ref_store_in_the_extent_is_lost_at_the_pop(self):
        def store(v):
            lib.ParamRef("p").store(v)

        rows = [(O.CONST, "inner"), (O.PUSH_PARAM, ("p",)), (O.CONST, "stored"),
                (O.CALL_VAR, ("store", 1)), (O.POP, 1), self.read(), (O.POP_PARAM, None),
                self.read(), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        got = bound_in_domain(rows, "root", spec(local=("store",)), store=store)
        self.assertEqual(got, ["stored", "root"])


if __name__ == "__main__":
    unittest.main()
