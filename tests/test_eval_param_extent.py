"""Parameter extents: PUSH_PARAM and POP_PARAM.

PUSH_PARAM turns the top values into fresh cells that shadow the running
context's cells for their names; every way out of the extent (its pop, a
raise, a return, a break or continue) gives the context its earlier cells
back, or none for a name that had none. While the extent is open, host code
called from the body sees its bindings through `parameter`, `ParamRef` and
`Domain.param_scopes()`, and a `ParamRef` store changes the extent's cell.
"""

import asyncio
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, expression, function, run, spec
from tests.support import LeakCheck

GE = int(lib.Compare.GE) | 0x20  # field 2 is a constant
I = spec(local=("i",))


def read(name="p"):
    return (O.PARAM_CONST, (name, "unbound"))


def extent(names, values, body):
    """A parameter extent binding names to the constant values over body."""
    return [*((O.CONST, v) for v in values), (O.PUSH_PARAM, tuple(names)), *body,
            (O.POP_PARAM, None)]


def in_domain(rows, nspec=None, root=None, **bindings):
    """Runs rows in a coroutine made inside a fresh Domain (whose root cell
    for "p" holds root, unless it is None); returns (value, domain)."""
    expr = expression(rows, nspec, **bindings)
    dom = lib.Domain()
    with dom:
        if root is not None:
            lib.ParamRef("p").store(root)
        coro = expr()
    return drive(coro), dom


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc))


def in_loop(rows):
    """rows inside a loop that runs them while i < 2 and then breaks with
    the list of what they left."""
    return [(O.FAST_STORE_CONST, (0, 0)), (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (GE, 0, 2, "body")), (O.CONST, "end"), (O.BREAK, 1),
            (O.LABEL, "body"), (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)), *rows,
            (O.POP_LOOP, None)]


class ParamExtentTest(unittest.TestCase, LeakCheck):
    def test_every_way_out_restores(self):
        # Each program leaves the value read inside the extent and then the
        # value read after it, as a list; the root cell holds "root".
        after = [read(), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        seen = []
        look = seen.append
        ret = function([*extent("p", ["inner"], [read(), (O.RETURN, 1)]), (O.RETURN, 1)])
        cases = [
            ("pop", [*extent("p", ["inner"], [read()]), *after]),
            # The handler and the code after it note what they read.
            ("raise", [(O.PUSH_TRY, "h"), *extent("p", ["inner"], [
                (O.CONST, look), read(), (O.CALL, 1), (O.POP, 1), (O.CONST, ValueError),
                (O.RAISE, 1)]),
                (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.CONST, None), (O.POP_TRY, None), (O.POP, 1),
                (O.CONST, look), read(), (O.CALL, 1), (O.POP, 1),
                (O.CONST, seen), (O.RETURN, 1)]),
            ("return", [(O.CONST, ret), (O.CALL, 0), *after]),
            ("break", [*in_loop([*extent("p", ["inner"], [read(), (O.BREAK, 1)]), (O.POP, 1),
                                 (O.CONTINUE, 0)]), *after]),
            ("continue", [*in_loop([*extent("p", ["inner"], [read(), (O.CONTINUE, 1)]),
                                    (O.POP, 1), (O.CONTINUE, 0)]), *after]),
        ]
        for name, rows in cases:
            with self.subTest(way=name):
                del seen[:]
                want_inner = "end" if name == "continue" else "inner"
                self.assertEqual(in_domain(rows, I, root="root")[0], [want_inner, "root"])
                del seen[:]
                self.assertEqual(in_domain(rows, I)[0], [want_inner, "unbound"])

    def test_return_from_inside_the_extent(self):
        # A function whose body returns from inside its own extent: the
        # caller reads the earlier binding again.
        inner = function([*extent("p", ["inner"], [read(), (O.RETURN, 1)]), (O.RETURN, 1)])
        rows = [*extent("p", ["outer"], [(O.CONST, inner), (O.CALL, 0), read(), (O.BUILD_LIST, 2)]),
                read(), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(in_domain(rows, root="root")[0], [["inner", "outer"], "root"])

    def test_nested_and_several_names(self):
        rows = extent("pq", [1, 2], [
            read("p"), read("q"),
            *extent("p", [3], [read("p"), read("q")]),
            read("p"), read("q")])
        rows += [read("p"), read("q"), (O.BUILD_LIST, 8), (O.RETURN, 1)]
        self.assertEqual(run(rows), [1, 2, 3, 2, 1, 2, "unbound", "unbound"])
        # A repeated name takes its later value.
        self.assertEqual(run([*extent("pp", [1, 2], [read()]), (O.RETURN, 1)]), 2)

    def test_values_left_in_the_extent_move_to_the_enclosing_block(self):
        rows = [(O.CONST, "below"), *extent("p", [0], [(O.CONST, 1), (O.CONST, 2)]),
                (O.BUILD_LIST, 3), (O.RETURN, 1)]
        self.assertEqual(run(rows), ["below", 1, 2])

    def test_host_code_sees_the_extent(self):
        seen = []

        def look():
            seen.append((lib.parameter("p", "dflt"), lib.ParamRef("p").deref(),
                         {k: v.deref() for k, v in lib.Domain.current_domain()
                          .param_scopes()["shadow"].items()}))

        S = spec(local=("look",))
        call = [(O.CALL_VAR, ("look", 0)), (O.POP, 1)]
        rows = [*extent("p", ["inner"], call), (O.CONST, None), (O.RETURN, 1)]
        _, dom = in_domain(rows, S, root="root", look=look)
        self.assertEqual(seen, [("inner", "inner", {"p": "inner"})])
        # The context's cells are gone with the drive; the root is untouched.
        self.assertEqual(dom.param_scopes(), {"shadow": {}, "root": dom.param_scopes()["root"]})
        self.assertEqual(dom.param_scopes()["root"]["p"].deref(), "root")

    def test_ref_store_changes_the_extent_cell_only(self):
        # A store finds the extent's cell: the value is gone with the extent,
        # and no root cell was made for it.
        def store(v):
            lib.ParamRef("p").store(v)

        S = spec(local=("store",))
        rows = [*extent("p", ["inner"], [(O.CONST, "stored"), (O.CALL_VAR, ("store", 1)),
                                         (O.POP, 1), read()]),
                read(), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows, S, store=store), ["stored", "unbound"])
        value, dom = in_domain(rows, S, store=store)
        self.assertEqual(value, ["stored", "unbound"])
        self.assertEqual(dom.param_scopes()["root"], {})

    def test_errors(self):
        for rows, exc, message in [
                ([(O.PUSH_PARAM, ()), (O.POP_PARAM, None)], ValueError,
                 "QelDynParam requires at least one binding"),
                ([(O.CONST, 1), (O.PUSH_PARAM, ("p", "q")), (O.POP_PARAM, None)], RuntimeError,
                 "stack pop tail dict from names underrun"),
                ([(O.CONST, 1), (O.PUSH_PARAM, "p"), (O.POP_PARAM, None)], TypeError,
                 "PUSH_PARAM names must be a tuple, not 'p'")]:
            with self.subTest(message=message):
                with self.assertRaises(exc) as cm:
                    run(rows + [(O.RETURN, 1)])
                self.assertEqual(str(cm.exception), message)

    def test_a_tail_call_cannot_leave_the_extent(self):
        # The extent's restore must run, so the code is refused.
        with self.assertRaisesRegex(ValueError, "^TAIL_CALL at pc 3 inside a non-discardable "
                                    "PUSH_PARAM extent opened at pc 1$"):
            code([*extent("p", [1], [(O.CONST, print), (O.TAIL_CALL, 0)]), (O.RETURN, 1)])

    def test_a_failed_push_binds_nothing(self):
        # The handler runs with the context's cells unchanged.
        rows = [(O.PUSH_TRY, "h"), (O.CONST, 1), (O.PUSH_PARAM, ("p", "q")), (O.POP_PARAM, None),
                (O.CLEAR_TRY, None), (O.LABEL, "h"), read(), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertEqual(run(rows), "unbound")
        self.assertEqual(in_domain(rows, root="root")[0], "root")

    def test_no_leak(self):
        value = object()
        S = spec(local=("i",))
        ok = code([*extent("pq", [value, value], [read(), (O.POP, 1)]),
                   *in_loop([*extent("p", [value], [(O.CONST, value), (O.BREAK, 1)]),
                             (O.CONTINUE, 0)]),
                   (O.RETURN, 1)], S)
        bad = code([(O.PUSH_TRY, "h"), *extent("p", [value], [(O.CONST, ValueError), (O.RAISE, 1)]),
                    (O.CLEAR_TRY, None), (O.LABEL, "h"), (O.POP_TRY, None),
                    (O.CONST, value), (O.PUSH_PARAM, ("p", "q")), (O.POP_PARAM, None),
                    (O.RETURN, 1)], S)

        def once():
            outcome(lambda: drive(lib.Expression(ok, S.get_namespace(None))()))
            outcome(lambda: drive(lib.Expression(bad, S.get_namespace(None))()))
            with lib.Domain():
                coro = lib.Expression(ok, S.get_namespace(None))()
            drive(coro)
        self.assertNoLeak(once, repeat=2000)


class ParamExtentAsyncTest(unittest.TestCase):
    def test_binding_survives_an_await_and_stays_in_its_context(self):
        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            rows = [*extent("p", ["mine"], [(O.CONST, fut), (O.AWAIT, 1), (O.POP, 1), read()]),
                    read(), (O.BUILD_LIST, 2), (O.RETURN, 1)]
            task = asyncio.ensure_future(expression(rows)())
            await asyncio.sleep(0)
            # Another context running meanwhile does not see the binding.
            other = await expression([read(), (O.RETURN, 1)])()
            fut.set_result(None)
            return other, await task

        self.assertEqual(asyncio.run(main()), ("unbound", ["mine", "unbound"]))


if __name__ == "__main__":
    unittest.main()
