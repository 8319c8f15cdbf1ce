"""Returns of compiled functions to the compiled code that called them.

RETURN, RETURN_FAST and RETURN_CONST of a frame that its function's frame
cache takes go back to its caller's frame, or to a loop or try extent the
call was made in, through a path of their own that caches the frame. Every
shape must give what the general return delivery gives: the value, locals
released (and finalised) at the return, the function kept alive exactly as
long as it is referenced, frames reused, nothing leaked.
"""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec
from tests.support import LeakCheck

LT = lib.Compare.LT
ADD = lib.Operand.ADD


def compiled(name, local, params, rows, parent=None):
    nspec = lib.NamespaceSpec(name, tuple(local), (), ())
    fs = lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), code(rows, nspec))
    return fs(None, parent if parent is not None else namespace())


# Callees: f(a, b) -> a + b by each return opcode, and one that returns from
# inside a loop extent of its own.
def callees():
    return {
        "RETURN": compiled("f", ("a", "b"), ("a", "b"),
                           [(O.FAST_OPERAND_FAST, (ADD, 0, 1, 0)), (O.RETURN, 1)]),
        "RETURN_FAST": compiled("f", ("a", "b", "c"), ("a", "b"),
                                [(O.FAST_OPERAND_FAST, (ADD, 0, 1, 0)), (O.FAST_STORE, 2),
                                 (O.RETURN_FAST, 2)]),
        "RETURN_CONST": compiled("f", ("a", "b"), ("a", "b"), [(O.RETURN_CONST, "const")]),
        "in loop": compiled("f", ("a", "b"), ("a", "b"), [
            (O.PUSH_LOOP, None), (O.FAST_OPERAND_FAST, (ADD, 0, 1, 0)), (O.RETURN, 1),
            (O.POP_LOOP, None), (O.RETURN_CONST, None)]),
    }


def expected(kind, a, b):
    return "const" if kind == "RETURN_CONST" else a + b


# Callers: the call made at the top of the frame, inside a loop extent, and
# inside a try extent; each calls f(acc, i) n times and collects the results.
CALLER = spec(local=("n", "f", "acc", "i", "out"))


def caller_rows(where):
    n, f, acc, i, out = range(5)
    body = [(O.FAST2, (acc, i, 0, 0)), (O.CALL_FAST, (f, 2, 0, 0)), (O.FAST_LIST_APPEND, out)]
    if where == "try":
        body = [(O.PUSH_TRY, "h"), *body, (O.CONST, None), (O.CLEAR_TRY, None), (O.JUMP, "after"),
                (O.LABEL, "h"), (O.CONST, None), (O.LABEL, "after"), (O.POP_TRY, None), (O.POP, 1)]
    loop = [(O.LABEL, "top"), (O.CHECK_COMPARE_FAST, (LT, i, n, "end")), *body,
            (O.FAST_INPLACE_CONST, (ADD, i, 1, 0))]
    if where == "frame":
        loop += [(O.JUMP, "top"), (O.LABEL, "end")]
        return [(O.BUILD_LIST, 0), (O.FAST_STORE, out), *loop, (O.RETURN_FAST, out)]
    loop = [(O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (LT, i, n, "end")), *body,
            (O.FAST_INPLACE_CONST, (ADD, i, 1, 0)), (O.CONTINUE, 0), (O.LABEL, "end"),
            (O.POP_LOOP, None), (O.POP, 1)]
    return [(O.BUILD_LIST, 0), (O.FAST_STORE, out), *loop, (O.RETURN_FAST, out)]


def run_caller(where, f, n, acc):
    c = code(caller_rows(where), CALLER)
    ns = namespace(CALLER, n=n, f=f, acc=acc, i=0)
    return drive(lib.Expression(c, ns)())


class TestReturnShapes(unittest.TestCase, LeakCheck):
    def test_values_by_opcode_and_caller_shape(self):
        for kind, f in callees().items():
            for where in ("frame", "loop", "try"):
                for acc in (10, 2 ** 70, "s", [1]):
                    with self.subTest(kind=kind, where=where, acc=type(acc).__name__):
                        if kind != "RETURN_CONST" and not isinstance(acc, int):
                            if where == "try":  # each raise is caught by the caller's try
                                self.assertEqual(run_caller(where, f, 5, acc), [])
                                continue
                            with self.assertRaises(TypeError):
                                run_caller(where, f, 5, acc)
                            continue
                        want = [expected(kind, acc, i) for i in range(5)]
                        self.assertEqual(run_caller(where, f, 5, acc), want)

    def test_no_leak_and_frames_reused(self):
        for kind, f in callees().items():
            for where in ("frame", "loop"):
                with self.subTest(kind=kind, where=where):
                    run_caller(where, f, 100, 1000)
                    refs = sys.getrefcount(f)
                    run_caller(where, f, 100, 1000)
                    self.assertEqual(sys.getrefcount(f), refs)
                    self.assertNoLeak(lambda: run_caller(where, f, 50, 1000), repeat=200)

    def test_recursion_deeper_than_the_frame_cache(self):
        # sum(n) = n + sum(n - 1), 0 at 0: 30 frames live at once, the cache
        # keeps 8 of them
        n = 0
        SUB = lib.Operand.SUBTRACT
        rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LE) | 0x20, n, 0, "rec")), (O.RETURN_CONST, 0),
                (O.LABEL, "rec"), (O.FAST, n), (O.FAST_OPERAND_CONST, (SUB, n, 1, 0)),
                (O.CALL_FAST, (1, 1, 0, 0)), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.RETURN, 1)]
        f = compiled("sum", ("n", "sum"), ("n",), rows)
        top = spec(local=("n", "f"))
        for depth in (1, 8, 9, 30, 5):
            with self.subTest(depth=depth):
                c = code([(O.FAST, 0), (O.CALL_FAST, (1, 1, 0, 0)), (O.RETURN, 1)], top)
                self.assertEqual(drive(lib.Expression(c, namespace(top, n=depth, f=f))()),
                                 depth * (depth + 1) // 2)


class Noisy:
    """Records its finalisation; optionally calls a function from __del__."""
    log = []

    def __init__(self, tag, call=None):
        self.tag, self.call = tag, call

    def __del__(self):
        Noisy.log.append(self.tag)
        if self.call is not None:
            Noisy.log.append(self.call())


class TestReleasesAtReturn(unittest.TestCase):
    def setUp(self):
        Noisy.log = []

    def test_sole_local_is_finalised_at_the_return(self):
        # g(x): makes a Noisy in a local, returns x; the Noisy dies at the
        # return, before the caller goes on
        for kind in ("RETURN", "RETURN_FAST", "RETURN_CONST"):
            with self.subTest(kind=kind):
                Noisy.log = []
                ret = {"RETURN": [(O.FAST, 0), (O.RETURN, 1)], "RETURN_FAST": [(O.RETURN_FAST, 0)],
                       "RETURN_CONST": [(O.RETURN_CONST, "k")]}[kind]
                g = compiled("g", ("x", "y", "tmp"), ("x", "y"),
                             [(O.CONST, Noisy), (O.CONST, "dead"), (O.CALL, 1), (O.FAST_STORE, 2)] + ret)
                for where in ("frame", "loop"):
                    got = run_caller(where, g, 3, 7)
                    self.assertEqual(got, ["k"] * 3 if kind == "RETURN_CONST" else [7, 7, 7])
                self.assertEqual(Noisy.log, ["dead"] * 6)

    def test_finaliser_calling_the_returning_function(self):
        # the finaliser of g's local calls g again (through the host) while
        # the frame is on its way to the cache
        holder = {}

        def again():
            return drive(holder["g"](1, 2)) if len(Noisy.log) < 4 else "stop"

        g = compiled("g", ("x", "y", "tmp"), ("x", "y"), [
            (O.CONST, Noisy), (O.CONST, "dead"), (O.CONST, again), (O.CALL, 2), (O.FAST_STORE, 2),
            (O.FAST, 0), (O.RETURN, 1)])
        holder["g"] = g
        self.assertEqual(run_caller("loop", g, 3, 5), [5, 5, 5])
        self.assertIn("stop", Noisy.log)

    def test_function_whose_last_reference_is_its_running_frame(self):
        # the callee, reached by name, unbinds itself while it runs: the
        # return releases the last reference
        top = spec(local=("g",))
        ns = namespace(top)

        def unbind():
            ns.store("g", None)
            return None

        g = compiled("g", ("x",), ("x",), [
            (O.CONST, unbind), (O.CALL, 0), (O.POP, 1), (O.FAST, 0), (O.RETURN, 1)])
        g.marker = Noisy("function freed")
        ns.store("g", g)
        del g
        c = code([(O.PUSH_LOOP, None), (O.CONST, 41), (O.CALL_VAR, ("g", 1, 0, 0)), (O.RETURN, 1),
                  (O.POP_LOOP, None), (O.RETURN_CONST, None)], top)
        self.assertEqual(drive(lib.Expression(c, ns)()), 41)
        gc.collect()
        self.assertEqual(Noisy.log, ["function freed"])


if __name__ == "__main__":
    unittest.main()
