"""Calls of continuation objects from compiled code. CALL resumes a
continuation it finds in its argument window itself; the other call forms
reach the continuation's evaluator call. Every form must give the same
outcome: the same value, the same error with the same message and the same
frame records, and the same references left behind, whether the call is the
continuation's last use (the window holds its only reference) or not.
"""

import gc
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, run, spec
from tests.support import LeakCheck
from tests.test_continuations import fin, reset, shift

# Slot 0 holds k, slot 1 a second reference when a case keeps one.
S = spec(local=("k", "held"))
K_STORE, K, K_TAKE = (O.FAST_STORE, 0), (O.FAST, 0), (O.FAST_TAKE, 0)


def args(n):
    return [(O.CONST, "a%d" % i) for i in range(n)]


# Each form calls the continuation in slot 0 with n arguments.
FORMS = {
    "CALL": lambda n: [K, *args(n), (O.CALL, n)],
    "CALL taking k": lambda n: [K_TAKE, *args(n), (O.CALL, n)],
    "CALL_NAMES without names": lambda n: [K, *args(n), (O.CONST, ()), (O.CALL_NAMES, n)],
    "CALL_FAST": lambda n: [*args(n), (O.CALL_FAST, (0, n))],
}


def instruction_index(rows, row):
    """The pc of `row` (found by identity) among the instructions of rows."""
    pcs = [r for r in rows if r[0] != O.LABEL]
    return next(i for i, r in enumerate(pcs) if r is row)


def outcome(rows, call_row=None, nspec=S):
    """("value", v) or ("raise", type, message, frame records); a record's pc
    is given relative to the pc of call_row, the call being compared."""
    try:
        return ("value", run(rows, nspec))
    except Exception as exc:  # the outcome is what is compared
        base = instruction_index(rows, call_row) if call_row else 0
        records = [(r["name"], r["pc"] - base, r["crossed"]) for r in getattr(exc, "__qelvani_dynchain__", [])]
        return ("raise", type(exc), str(exc), records)


def form_outcome(make_rows, form, n):
    """The outcome of the rows make_rows builds around one call of `form`."""
    made = []

    def call():
        made[:] = form(n)
        return made
    rows = make_rows(call)
    return outcome(rows, made[-1])


def same_for_every_form(test, make_rows, counts=range(6)):
    """Runs make_rows(call) with every form and argument count and checks
    that the outcomes of a count agree; returns them by count."""
    results = {}
    for n in counts:
        outcomes = {name: form_outcome(make_rows, form, n) for name, form in FORMS.items()}
        with test.subTest(arguments=n):
            test.assertEqual(len(set(map(repr, outcomes.values()))), 1, outcomes)
        results[n] = outcomes["CALL"]
    return results


class CallFormsTest(unittest.TestCase):
    def test_delimited_calls(self):
        # The reset body gives back the shift's value in a list; k is called
        # in place from its shift body, as a copy after its reset, and as a
        # copy twice over; nought, one and more arguments are packed as for
        # any call of k.
        packed = {0: None, 1: "a0", 2: ("a0", "a1"), 5: tuple("a%d" % i for i in range(5))}
        shapes = {
            "in place": lambda call: [*reset([*shift([K_STORE, *call()]), (O.BUILD_LIST, 1)]), (O.RETURN, 1)],
            "after the reset": lambda call: [*reset([*shift([K_STORE, (O.CONST, "first")]), (O.BUILD_LIST, 1)]),
                                             (O.POP, 1), *call(), (O.RETURN, 1)],
            "twice after the reset": lambda call: [
                *reset([*shift([K_STORE, K, (O.FAST_STORE, 1), (O.CONST, "first")]), (O.BUILD_LIST, 1)]),
                (O.POP, 1), *call(), (O.FAST, 1), (O.FAST_STORE, 0), *call(), (O.BUILD_LIST, 2), (O.RETURN, 1)],
        }
        for name, make in shapes.items():
            with self.subTest(name):
                results = same_for_every_form(self, make)
                for n, want in packed.items():
                    value = [want] if name != "twice after the reset" else [[want], [want]]
                    self.assertEqual(results[n], ("value", value))

    def test_undelimited_calls(self):
        # An escape through k gives the packed arguments as the value of the
        # call/cc.
        make = lambda call: [(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, *call(), (O.POP_CC, None),  # noqa: E731
                             (O.RETURN, 1)]
        results = same_for_every_form(self, make)
        self.assertEqual(results[1], ("value", "a0"))
        self.assertEqual(results[3], ("value", ("a0", "a1", "a2")))

    def test_errors(self):
        box = []
        keep = [(O.CONST, box.append), K, (O.CALL, 1), (O.POP, 1)]
        run([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), K_STORE, *keep, (O.CONST, 0), (O.POP_CC, None), (O.RETURN, 1)],
            S)
        dead = box.pop()
        run([*reset([*shift([K_STORE, *keep, (O.CONST, 0)])]), (O.RETURN, 1)], S)
        outlived = box.pop()
        store = lambda k: [(O.CONST, k), K_STORE]  # noqa: E731
        cases = {
            # An undelimited continuation of a finished context is refused,
            # from a nested frame's extents too.
            "dead context": (lambda call: [*store(dead), *call(), (O.RETURN, 1)], lib.QelvaniContinuationDead),
            "dead context under a finally": (
                lambda call: [*store(dead), *fin([*call(), (O.RETURN, 1)], [(O.CONST, None), (O.POP, 1)])],
                lib.QelvaniContinuationDead),
            # A delimited one of a finished context runs a copy of its
            # reset body under the caller.
            "delimited, its context finished": (lambda call: [*store(outlived), *call(), (O.RETURN, 1)], None),
        }
        for name, (make, error) in cases.items():
            with self.subTest(name):
                results = same_for_every_form(self, make, counts=(1, 2))
                if error:
                    self.assertEqual(results[1][:2], ("raise", error))
                else:
                    self.assertEqual(results[1], ("value", "a0"))
                    self.assertEqual(results[2], ("value", ("a0", "a1")))

    def test_tail_calls_agree(self):
        # TAIL_CALL shares CALL's handler; a function calling its k argument
        # in tail position gives what a plain call gives.
        for take in (False, True):
            with self.subTest(take=take):
                outcomes = []
                for op in (O.CALL, O.TAIL_CALL):
                    g = lib.FunctionSpec("g", lib.FormalsSpec(("k",)), lib.Code(
                        spec(local=("k",)), [(O.FAST_TAKE if take else O.FAST, 0), (O.CONST, 5), (op, 1),
                                             (O.RETURN, 1)]))(None, spec().get_namespace(None))
                    rows = [*reset([(O.CONST, 10), *shift([K_STORE, (O.CONST, 0)]), (O.BUILD_LIST, 2)]),
                            (O.POP, 1), (O.CONST, g), K_TAKE if take else K, (O.CALL, 1), (O.RETURN, 1)]
                    outcomes.append(outcome(rows))
                self.assertEqual(outcomes, [("value", [10, 5])] * 2)


class ReferencesTest(unittest.TestCase, LeakCheck):
    def test_argument_counts_stay_flat(self):
        # The window's values are released once, whatever form made the call.
        value = object()
        for name, form in FORMS.items():
            with self.subTest(name):
                rows = [*reset([*shift([K_STORE, (O.CONST, 0)]), (O.BUILD_LIST, 1)]), (O.POP, 1),
                        (O.CONST, value), (O.FAST_STORE, 1),
                        *[row if row != (O.CONST, "a0") else (O.FAST, 1) for row in form(1)], (O.RETURN, 1)]
                # The namespace and the continuations in its slots form
                # cycles, left to the collector.
                self.assertEqual(run(rows, S), [value])
                gc.collect()
                before = sys.getrefcount(value)
                for _ in range(200):
                    run(rows, S)
                gc.collect()
                self.assertEqual(sys.getrefcount(value), before)

    def test_call_loops_stay_flat(self):
        # A reset in a loop whose shift body calls k in place, then once more
        # after the reset for the last time, over many passes.
        n = 200
        lt, add = int(lib.Compare.LT) | 0x20, lib.Operand.ADD
        loop = [(O.FAST_STORE_CONST, (1, 0, 0, 0)), (O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (lt, 1, n, "end")),
                *reset([*shift([K_STORE, K, (O.CONST, 1), (O.CALL, 1)]), (O.POP, 1), (O.CONST, 2)]), (O.POP, 1),
                K_TAKE, (O.CONST, 3), (O.CALL, 1), (O.POP, 1), (O.FAST_INPLACE_CONST, (add, 1, 1, 0)),
                (O.CONTINUE, 0), (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1), (O.FAST, 1), (O.RETURN, 1)]
        self.assertEqual(run(loop, S), n)
        self.assertNoLeak(lambda: run(loop, S), repeat=500)


if __name__ == "__main__":
    unittest.main()
