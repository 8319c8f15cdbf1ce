"""Operators, comparisons and item loads on instances of built classes whose
special methods are compiled functions.

A site applying the operation to such an instance runs the method in the
drive of the code that applied it; the same operation through the host's own
operator (`operator.add` called from the same compiled code, at the same
place) reaches the method through the host's slot and the demand path. Every
table below runs both and compares what the caller sees: the value and its
type, or the exception's type, message, `__qelvani_dynchain__` records (node
ids aside), synthetic traceback frames and chaining. Each site form is run
with and without cache slots, and several times, so that it elects, hits and
misses.
"""

import asyncio
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, spec
from tests.support import LeakCheck, native_tb, run_python

OUTER = "site"


def compiled(name, params, rows, filename="special.q", local=()):
    """A compiled function of positional `params` running `rows`."""
    c = code(rows, spec(local=tuple(params) + tuple(local)), name=name, filename=filename)
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), c)(None, namespace())


def method(rows, name="m", params=("self", "o")):
    return compiled(name, params, rows, filename="method.q")


def returning(value):
    return method([(O.POSITION, (20, 1)), (O.RETURN_CONST, value)])


def returning_other():
    return method([(O.RETURN_FAST, 1)])


def calling(host):
    """A method that calls `host(self, o)` and returns its result."""
    return method([(O.POSITION, (30, 2)), (O.CONST, host), (O.FAST2, (0, 1)), (O.CALL, 2),
                   (O.RETURN, 1)])


def raising(exc_type, message):
    return method([(O.POSITION, (40, 3)), (O.CONST, exc_type), (O.CONST, message), (O.CALL, 1),
                   (O.RAISE, 1)])


def build(name, bases=(), **methods):
    return lib.build_class(name, bases, methods)


BINARY = {
    "ADD": (operator.add, "__add__", "__radd__"),
    "SUBTRACT": (operator.sub, "__sub__", "__rsub__"),
    "MULTIPLY": (operator.mul, "__mul__", "__rmul__"),
    "MODULO": (operator.mod, "__mod__", "__rmod__"),
    "BIT_AND": (operator.and_, "__and__", "__rand__"),
    "BIT_OR": (operator.or_, "__or__", "__ror__"),
    "BIT_XOR": (operator.xor, "__xor__", "__rxor__"),
    "BIT_LEFT": (operator.lshift, "__lshift__", "__rlshift__"),
    "BIT_RIGHT": (operator.rshift, "__rshift__", "__rrshift__"),
    "TRUE_DIVIDE": (operator.truediv, "__truediv__", "__rtruediv__"),
    "FLOOR_DIVIDE": (operator.floordiv, "__floordiv__", "__rfloordiv__"),
    "MATRIX_MULTIPLY": (operator.matmul, "__matmul__", "__rmatmul__"),
    "POWER": (operator.pow, "__pow__", "__rpow__"),
}

COMPARE = {
    "LT": (operator.lt, "__lt__"), "LE": (operator.le, "__le__"), "EQ": (operator.eq, "__eq__"),
    "NE": (operator.ne, "__ne__"), "GT": (operator.gt, "__gt__"), "GE": (operator.ge, "__ge__"),
}

# The site forms: how the two operands reach the site. Each form is laid out
# so that the site and the reference call act at the same source position.
BINARY_FORMS = ("stack", "stack_const", "stack_fast", "fast_const", "fast_fast")
COMPARE_FORMS = ("object", "check", "check_fast")
ITEM_FORMS = ("stack", "stack_fast", "fast_stack", "fast_fast", "const", "fast_const")


def binary_site(name, form, right):
    """(a, b) -> a op b at the site of `form`; `right` is b for the forms that
    take it as a constant."""
    op = lib.Operand[name]
    site = {
        "stack": [(O.FAST2, (0, 1)), (O.OBJECT_OPERAND, (op << 8) | 2)],
        "stack_const": [(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (op, right))],
        "stack_fast": [(O.FAST, 0), (O.OBJECT_OPERAND_FAST, (op, 1))],
        "fast_const": [(O.FAST_OPERAND_CONST, (op, 0, right))],
        "fast_fast": [(O.FAST_OPERAND_FAST, (op, 0, 1))],
    }[form]
    return site_function(site, [(O.RETURN, 1)])


def binary_reference(name):
    """The host's operator from the same place: the variable form of the
    site, which no special method path serves."""
    op = lib.Operand[name]
    return site_function([(O.FAST, 0), (O.OBJECT_OPERAND_VAR, (op, "b"))], [(O.RETURN, 1)])


def compare_site(name, form):
    """(a, b) -> ("yes"/"no", ...) or the comparison's object."""
    cmp = lib.Compare[name]
    if form == "object":
        return site_function([(O.FAST2, (0, 1)), (O.OBJECT_COMPARE, (cmp << 8) | 2)],
                             [(O.RETURN, 1)])
    branch = [(O.RETURN_CONST, "yes"), (O.LABEL, "no"), (O.RETURN_CONST, "no")]
    if form == "check":
        return site_function([(O.FAST2, (0, 1)), (O.CHECK_COMPARE, (cmp, 2, "no"))], branch)
    return site_function([(O.CHECK_COMPARE_FAST, (int(cmp), 0, 1, "no"))], branch)


def compare_reference(name, form):
    """The host's comparison from the same place: the variable form of the
    branch, or the host's operator function for the comparison's object."""
    if form == "object":
        host = COMPARE[name][0]
        return site_function([(O.CONST, host), (O.FAST2, (0, 1)), (O.CALL, 2)], [(O.RETURN, 1)])
    return site_function([(O.CHECK_COMPARE_VAR, (int(lib.Compare[name]), "a", "b", "no"))],
                         [(O.RETURN_CONST, "yes"), (O.LABEL, "no"), (O.RETURN_CONST, "no")])


def item_site(form, key):
    site = {
        "stack": [(O.FAST2, (0, 1)), (O.ITEM, None)],
        "stack_fast": [(O.FAST, 0), (O.ITEM_FAST, 1)],
        "fast_stack": [(O.FAST, 1), (O.FAST_ITEM, 0)],
        "fast_fast": [(O.FAST_ITEM_FAST, (0, 1))],
        "const": [(O.FAST, 0), (O.ITEM_CONST, key)],
        "fast_const": [(O.FAST_ITEM_CONST, (0, key))],
    }[form]
    return site_function(site, [(O.RETURN, 1)])


def item_reference():
    return site_function([(O.VAR_ITEM_VAR, ("a", "b"))], [(O.RETURN, 1)])


def site_function(site, after, cache=True):
    rows = [(O.POSITION, (7, 5))] + site + [(O.POSITION, (8, 1))] + after
    return site_function_rows(rows, cache)


def site_function_rows(rows, cache=True):
    c = code(rows, spec(local=("a", "b")), name=OUTER, filename="site.q", cache=cache)
    return lib.FunctionSpec(OUTER, lib.FormalsSpec(("a", "b")), c)(None, namespace())


def records(exc):
    """The exception's records, without node ids; the site frame's pc (which
    differs between the site and the reference call) left out."""
    out = []
    for r in getattr(exc, "__qelvani_dynchain__", []):
        r = {k: v for k, v in r.items() if k != "frame"}
        if r.get("name") == OUTER:
            r.pop("pc", None)
        out.append(r)
    return out


def traceback_frames(exc):
    return [(f.f_code.co_name, f.f_code.co_filename, line) for f, line in native_tb(exc)]


def describe(exc):
    ctx = exc.__context__
    return ("raise", type(exc), str(exc), records(exc), traceback_frames(exc),
            type(ctx) if ctx is not None else None, exc.__cause__)


def outcome(fn, *args):
    try:
        v = lib.demand_call(fn, *args)
    except Exception as exc:  # the outcome is what is compared
        return describe(exc)
    return ("value", type(v), v)


class Pending:
    """An awaitable that never finishes: its first step yields."""

    def __await__(self):
        yield "pending"
        return "late"


class Differential(unittest.TestCase):
    def assertSame(self, site, reference, *args, runs=3):
        expected = outcome(reference, *args)
        for i in range(runs):
            with self.subTest(run=i):
                self.assertEqual(outcome(site, *args), expected)
        return expected


class BinaryOperators(Differential):
    def check_all_forms(self, name, a, b, runs=3):
        ref = binary_reference(name)
        first = None
        for form in BINARY_FORMS:
            with self.subTest(form=form):
                got = self.assertSame(binary_site(name, form, b), ref, a, b, runs=runs)
                first = first or got
        return first

    def test_every_operator_calls_the_left_method(self):
        for name, (host, dunder, _) in BINARY.items():
            with self.subTest(op=name):
                A = build("A", **{dunder: returning_other()})
                a = A()
                self.assertEqual(self.check_all_forms(name, a, 5), ("value", int, 5))
                self.check_all_forms(name, a, A())

    def test_not_implemented_on_both_sides_is_the_host_type_error(self):
        for name, (host, dunder, rdunder) in BINARY.items():
            with self.subTest(op=name):
                A = build("A", **{dunder: returning(NotImplemented)})
                got = self.check_all_forms(name, A(), A())
                self.assertEqual(got[1], TypeError)
                self.assertIn("unsupported operand type(s) for", got[2])
                self.check_all_forms(name, A(), 3)
                self.check_all_forms(name, A(), 2.5)

    def test_not_implemented_falls_to_the_other_side(self):
        calls = []

        def note(self, other):
            calls.append((type(self).__name__, type(other).__name__))
            return "host-radd"

        A = build("A", __add__=returning(NotImplemented))
        B = build("B", __radd__=returning("compiled-radd"))
        PyB = type("PyB", (), {"__radd__": note})
        Plain = build("Plain", __sub__=returning(1))
        cases = [
            ("compiled reflected method", B(), ("value", str, "compiled-radd")),
            ("host reflected method", PyB(), ("value", str, "host-radd")),
            ("no reflected method", Plain(), None),
            ("int", 7, None),
        ]
        for label, b, expect in cases:
            with self.subTest(label):
                got = self.check_all_forms("ADD", A(), b)
                if expect:
                    self.assertEqual(got, expect)
                else:
                    self.assertEqual(got[1], TypeError)
        self.assertTrue(calls)
        self.assertTrue(all(c == ("PyB", "A") for c in calls))

    def test_sequence_repetition_after_not_implemented(self):
        # A method that declines leaves a * [1, 2] to the list's repetition,
        # which asks a for its index (a compiled __index__ here).
        A = build("A", __mul__=returning(NotImplemented),
                  __index__=method([(O.RETURN_CONST, 3)], params=("self",)))
        self.assertEqual(self.check_all_forms("MULTIPLY", A(), [1, 2]),
                         ("value", list, [1, 2] * 3))
        B = build("B", __mul__=returning(NotImplemented))
        got = self.check_all_forms("MULTIPLY", B(), "ab")
        self.assertEqual(got[:3], ("raise", TypeError, "can't multiply sequence by non-int of type 'B'"))
        # A list subclass defining __add__ has no concatenation slot left.
        L = build("L", (list,), __add__=returning(NotImplemented))
        self.assertEqual(self.check_all_forms("ADD", L([1]), [2])[1], TypeError)

    def test_a_right_operand_of_a_subclass_is_asked_first(self):
        A = build("A", __add__=returning("left"), __radd__=returning("left-r"))
        Sub = build("Sub", (A,), __radd__=returning("sub-r"))
        Plain = build("Plain2", (A,))
        self.assertEqual(self.check_all_forms("ADD", A(), Sub()), ("value", str, "sub-r"))
        self.assertEqual(self.check_all_forms("ADD", A(), Plain()), ("value", str, "left"))

    def test_errors_inside_the_method(self):
        def fail(self, other):
            raise KeyError("inside")

        for label, m in [("compiled raise", raising(ValueError, "boom")),
                         ("host call raising", calling(fail))]:
            with self.subTest(label):
                A = build("A", __add__=m)
                got = self.check_all_forms("ADD", A(), 1)
                self.assertEqual(got[0], "raise")
                names = [r["name"] for r in got[3]]
                self.assertEqual(names, ["m", None, OUTER, None])
                self.assertEqual([r["crossed"] for r in got[3]], [True, False, True, False])

    def test_the_method_runs_with_suspension_denied(self):
        def pending(self, other):
            return Pending()

        await_rows = [(O.CONST, pending), (O.FAST2, (0, 1)), (O.CALL, 2), (O.AWAIT, 1)]
        awaiting = method(await_rows + [(O.RETURN, 1)])
        # The violation is raised at the await, where the method can catch it.
        caught = method([(O.PUSH_TRY, "except"), *await_rows, (O.CLEAR_TRY, None), (O.JUMP, "done"),
                         (O.LABEL, "except"), (O.CONST, lambda e: (type(e).__name__, str(e))),
                         (O.EXCEPTION, None), (O.CALL, 1), (O.LABEL, "done"), (O.POP_TRY, None),
                         (O.RETURN, 1)])
        A = build("A", __add__=awaiting)
        got = self.check_all_forms("ADD", A(), 1)
        self.assertEqual(got[1], lib.QelvaniSyncViolation)
        self.assertEqual(got[2], "async suspension is not allowed in demand_sync")
        B = build("B", __add__=caught)
        self.assertEqual(self.check_all_forms("ADD", B(), 1),
                         ("value", tuple, ("QelvaniSyncViolation",
                                           "async suspension is not allowed in demand_sync")))

    def test_awaitable_results_are_settled_as_the_demand_root_settles_them(self):
        box = []
        inner = compiled("inner", (), [(O.RETURN_CONST, "from a coroutine")])

        async def finishes():
            return "host finished"

        async def waits():
            return await Pending()

        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        # The method returns whatever the box holds, read as an item (not a
        # call result, so nothing settles it on the way).
        handing = method([(O.CONST, box), (O.ITEM_CONST, 0), (O.RETURN, 1)])
        A = build("A", __add__=handing)
        makers = [
            ("compiled coroutine", inner, ("value", str, "from a coroutine")),
            ("host coroutine that finishes", finishes, ("value", str, "host finished")),
            ("host coroutine that waits", waits, None),
            ("future", loop.create_future, None),
            ("defer", lambda: lib.defer(lambda: 7), None),
        ]
        for label, make, expect in makers:
            with self.subTest(label):
                ref = binary_reference("ADD")
                for form in BINARY_FORMS:
                    site = binary_site("ADD", form, 1)
                    box[:] = [make()]
                    want = outcome(ref, A(), 1)
                    box[:] = [make()]
                    got = outcome(site, A(), 1)
                    if want[0] == "value" and want[1] is not str:
                        # a future or a defer comes back as it is
                        self.assertEqual(got[:2], want[:2])
                    else:
                        self.assertEqual(got, want)
                    if expect:
                        self.assertEqual(got, expect)
                box.clear()

    def test_a_method_that_is_not_compiled_takes_the_host_path(self):
        A = build("A", __add__=lib.demand(lambda self, other: ("host", other)))
        Py = type("Py", (), {"__add__": lambda self, other: ("python", other)})
        self.assertEqual(self.check_all_forms("ADD", A(), 1), ("value", tuple, ("host", 1)))
        self.assertEqual(self.check_all_forms("ADD", Py(), 1), ("value", tuple, ("python", 1)))

    def test_a_metaclass_leaves_the_operators_alone(self):
        Meta = type("Meta", (type,), {})
        A = lib.build_class("A", (), {"__add__": returning_other()}, Meta)
        self.assertIs(type(A), Meta)
        self.assertEqual(self.check_all_forms("ADD", A(), "x"), ("value", str, "x"))


class Comparisons(Differential):
    def check_all_forms(self, name, a, b, runs=3):
        first = None
        for form in COMPARE_FORMS:
            with self.subTest(form=form):
                got = self.assertSame(compare_site(name, form), compare_reference(name, form),
                                      a, b, runs=runs)
                if form == "object":
                    first = got
        return first

    def test_every_comparison_calls_the_left_method(self):
        for name, (host, dunder) in COMPARE.items():
            for value in (True, False, 0, "yes", None, [1]):
                with self.subTest(op=name, value=value):
                    A = build("A", **{dunder: returning(value)})
                    self.assertEqual(self.check_all_forms(name, A(), A()),
                                     ("value", type(value), value))

    def test_not_implemented_tries_the_reflected_method_then_the_default(self):
        for name, (host, dunder) in COMPARE.items():
            with self.subTest(op=name):
                A = build("A", **{dunder: returning(NotImplemented)})
                a = A()
                got = self.check_all_forms(name, a, A())
                if name in ("EQ", "NE"):
                    self.assertEqual(got, ("value", bool, name == "NE"))
                    self.assertEqual(self.check_all_forms(name, a, a), ("value", bool, name == "EQ"))
                else:
                    self.assertEqual(got[1], TypeError)
                    self.assertIn("not supported between instances of 'A' and 'A'", got[2])
        A = build("A", __lt__=returning(NotImplemented))
        B = build("B", __gt__=returning("b-gt"))
        self.assertEqual(self.check_all_forms("LT", A(), B()), ("value", str, "b-gt"))

    def test_not_equal_defaults_to_the_inverse_of_equal(self):
        class Falsy:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        for value in (True, False, 0, 3, "", NotImplemented, Falsy()):
            with self.subTest(value=value):
                A = build("A", __eq__=returning(value))
                self.check_all_forms("NE", A(), A())
                a = A()
                self.check_all_forms("NE", a, a)

    def test_a_subclass_on_the_right_is_asked_first(self):
        A = build("A", __lt__=returning("a-lt"), __gt__=returning("a-gt"))
        Sub = build("Sub", (A,), __gt__=returning("sub-gt"))
        self.assertEqual(self.check_all_forms("LT", A(), Sub()), ("value", str, "sub-gt"))
        self.assertEqual(self.check_all_forms("LT", A(), 1), ("value", str, "a-lt"))

    def test_errors_inside_the_method_and_in_the_truth_of_its_answer(self):
        class Untrue:
            def __bool__(self):
                raise ArithmeticError("untrue")

        A = build("A", __lt__=raising(LookupError, "cmp"))
        got = self.check_all_forms("LT", A(), A())
        self.assertEqual([r["name"] for r in got[3]], ["m", None, OUTER, None])
        B = build("B", __lt__=returning(Untrue()))
        self.check_all_forms("LT", B(), B())


class ItemLoads(Differential):
    def check_all_forms(self, a, key, runs=3):
        first = None
        for form in ITEM_FORMS:
            with self.subTest(form=form):
                got = self.assertSame(item_site(form, key), item_reference(), a, key, runs=runs)
                first = first or got
        return first

    def test_getitem_results_and_errors(self):
        A = build("A", __getitem__=returning_other())
        self.assertEqual(self.check_all_forms(A(), "k"), ("value", str, "k"))
        self.assertEqual(self.check_all_forms(A(), 3), ("value", int, 3))
        B = build("B", __getitem__=raising(KeyError, "missing"))
        got = self.check_all_forms(B(), "k")
        self.assertEqual(got[1], KeyError)
        self.assertEqual([r["name"] for r in got[3]], ["m", None, OUTER, None])

    def test_not_implemented_is_a_value_for_items(self):
        A = build("A", __getitem__=returning(NotImplemented))
        self.assertEqual(self.check_all_forms(A(), 1), ("value", type(NotImplemented), NotImplemented))


if __name__ == "__main__":
    unittest.main()


class Depth(dict):
    """Where a recursion stopped: the RecursionError each level that caught
    one caught, by its n (stored by the level without a call, which could
    itself fail so deep). The deepest level caught the error of the site."""

    def result(self, start):
        least = min(self)
        exc = self[least]
        return start - least, type(exc).__name__, str(exc)


def recursing(site_rows, depth):
    """(self, n): the site applied to self and n - 1 runs this method again,
    until the host's limit stops it; the deepest level catches that error
    (so that nothing unwinds through thousands of frames)."""
    return method([(O.PUSH_TRY, "except"),
                   (O.FAST_OPERAND_CONST, (lib.Operand.SUBTRACT, 1, 1)), (O.FAST_STORE, 1),
                   *site_rows, (O.CLEAR_TRY, None), (O.JUMP, "done"),
                   (O.LABEL, "except"), (O.CONST, depth), (O.FAST, 1), (O.EXCEPTION, None),
                   (O.ITEM_STORE, None), (O.CONST, 0), (O.LABEL, "done"), (O.POP_TRY, None),
                   (O.RETURN, 1)], params=("self", "n"))


def rename_n(rows):
    """The rows of a method over (self, n) for a site function over (a, b)."""
    names = {"self": "a", "n": "b"}
    out = []
    for op, arg in rows:
        if isinstance(arg, tuple):
            arg = tuple(names.get(x, x) if isinstance(x, str) else x for x in arg)
        out.append((op, arg))
    return out


class RecursionDepth(unittest.TestCase):
    """A special method that applies its own operator again reaches the host's
    limit after as many levels, with the same message, as through the host's
    operator: each level counts what the host's slot path counts."""

    def test_depth_and_message(self):
        def branch(op):
            # the branch's outcome as a bool
            return [op, (O.CONST, True), (O.JUMP, "b"), (O.LABEL, "f"), (O.CONST, False),
                    (O.LABEL, "b")]

        add = lib.Operand.ADD
        lt, ne = int(lib.Compare.LT), int(lib.Compare.NE)
        cases = {
            "add": ("__add__", [(O.FAST2, (0, 1)), (O.OBJECT_OPERAND, (add << 8) | 2)],
                    [(O.FAST, 0), (O.OBJECT_OPERAND_VAR, (add, "n"))]),
            "lt": ("__lt__", branch((O.CHECK_COMPARE_FAST, (lt, 0, 1, "f"))),
                   branch((O.CHECK_COMPARE_VAR, (lt, "self", "n", "f")))),
            "ne through __eq__": ("__eq__", branch((O.CHECK_COMPARE_FAST, (ne, 0, 1, "f"))),
                                  branch((O.CHECK_COMPARE_VAR, (ne, "self", "n", "f")))),
            "getitem": ("__getitem__", [(O.FAST_ITEM_FAST, (0, 1))],
                        [(O.VAR_ITEM_VAR, ("self", "n"))]),
        }
        start = 10 ** 6
        for label, (dunder, site_rows, ref_rows) in cases.items():
            with self.subTest(label):
                seen = []
                for rows in (ref_rows, site_rows):
                    depth = Depth()
                    cls = build("C", **{dunder: recursing(rows, depth)})
                    top = site_function_rows([*rename_n(rows), (O.RETURN, 1)])
                    lib.demand_call(top, cls(), start)
                    seen.append(depth.result(start))
                self.assertGreater(seen[0][0], 100)
                self.assertEqual(seen[0][1], "RecursionError")
                self.assertEqual(seen[1], seen[0])

    def test_a_small_thread_stack_stops_the_recursion_before_it_runs_out(self):
        # Through the host's operator every level nests a drive on the C
        # stack; in a thread whose stack is too small for the host's count
        # to stop the recursion, a drive near the stack's end raises the
        # RecursionError instead of overflowing it.
        proc = run_python("""
            import threading
            import qelvani.lib as lib
            from tests.test_instance_operators import (O, Depth, build, recursing, rename_n,
                                                        site_function_rows)
            rows = [(O.FAST, 0), (O.OBJECT_OPERAND_VAR, (lib.Operand.ADD, "n"))]
            out = []
            def body():
                depth = Depth()
                cls = build("C", __add__=recursing(rows, depth))
                top = site_function_rows([*rename_n(rows), (O.RETURN, 1)])
                lib.demand_call(top, cls(), 10 ** 6)
                out.append(depth.result(10 ** 6))
            threading.stack_size(2 * 1024 * 1024)
            t = threading.Thread(target=body)
            t.start()
            t.join()
            print(out[0][0] > 100, out[0][1:])
        """)
        self.assertEqual(proc.stdout.strip(),
                         "True ('RecursionError', 'maximum recursion depth exceeded in qelvani_eval')")


class ClassChanges(Differential):
    """An elected site follows its class: a reassigned or deleted method, a
    re-initialised demand, an instance whose class changed, an instance of a
    subclass, each give what the host's operator gives."""

    def test_changes_between_runs(self):
        A = build("A", __add__=returning("first"))
        a = A()
        site, ref = binary_site("ADD", "fast_fast", None), binary_reference("ADD")
        steps = [
            ("elected", lambda: None),
            ("another compiled method", lambda: setattr(A, "__add__", returning("second"))),
            ("a host function", lambda: setattr(A, "__add__", lambda s, o: "host")),
            ("compiled again", lambda: setattr(A, "__add__", lib.demand(returning("third")))),
            ("demand re-initialised",
             lambda: A.__dict__["__add__"].__init__(returning("re-initialised"))),
            ("demand around a host callable",
             lambda: A.__dict__["__add__"].__init__(lambda s, o: "wrapped host")),
            ("deleted", lambda: delattr(A, "__add__")),
        ]
        for label, change in steps:
            with self.subTest(label):
                change()
                self.assertSame(site, ref, a, 1)

    def test_class_assignment_and_subclass_instances(self):
        A = build("A", __add__=returning("a"), __lt__=returning("a<"))
        B = build("B", __add__=returning("b"), __lt__=returning("b<"))
        Sub = build("Sub", (A,), __add__=returning("sub"))
        x = A()
        for form in BINARY_FORMS:
            site, ref = binary_site("ADD", form, 0), binary_reference("ADD")
            cmp_site, cmp_ref = compare_site("LT", "check"), compare_reference("LT", "check")
            with self.subTest(form=form):
                x.__class__ = A
                self.assertEqual(self.assertSame(site, ref, x, 0), ("value", str, "a"))
                x.__class__ = B
                self.assertEqual(self.assertSame(site, ref, x, 0), ("value", str, "b"))
                self.assertSame(site, ref, Sub(), 0)
                self.assertSame(cmp_site, cmp_ref, x, 0)
                # Enough other types to make the site give up electing.
                for other in (1, 2.5, "s", Sub(), A(), B()) * 3:
                    self.assertSame(site, ref, other, 0, runs=1)


class SiteForms(Differential):
    """The sites in code without cache slots take the same path and give the
    same outcomes."""

    def test_without_cache_slots(self):
        A = build("A", __add__=returning_other(), __eq__=returning(NotImplemented),
                  __getitem__=returning_other())
        a = A()
        for form in BINARY_FORMS:
            rows = code_rows(binary_site("ADD", form, 2))
            with self.subTest(form=form):
                self.assertSame(site_function_rows(rows, cache=False), binary_reference("ADD"), a, 2)
        for form in COMPARE_FORMS:
            rows = code_rows(compare_site("EQ", form))
            with self.subTest(form=form):
                self.assertSame(site_function_rows(rows, cache=False),
                                compare_reference("EQ", form), a, a)
        for form in ITEM_FORMS:
            rows = code_rows(item_site(form, 4))
            with self.subTest(form=form):
                self.assertSame(site_function_rows(rows, cache=False), item_reference(), a, 4)

    def test_methods_the_cache_cannot_enter_directly(self):
        # A keyword formal with a default, a generator, a method whose frame
        # is replaced by a tail call: each runs as the call machinery runs it.
        with_default = lib.FunctionSpec(
            "d", lib.FormalsSpec(("self", "o"), None, ("extra",)),
            code([(O.RETURN_FAST, 2)], spec(local=("self", "o", "extra"))))({"extra": "dflt"},
                                                                           namespace())
        gen = compiled("g", ("self", "o"), [(O.FAST, 1), (O.YIELD, 1), (O.POP, 1),
                                            (O.RETURN_CONST, None)])
        target = compiled("t", ("x", "y"), [(O.RETURN_FAST, 1)])
        holder = namespace(spec(local=("t",)), t=target)
        tail = lib.function(code([(O.FAST2, (0, 1)), (O.TAIL_CALL_VAR, ("t", 2, 0, 0))],
                                 spec(local=("self", "o"), closure=("t",))), holder,
                            lib.FormalsSpec(("self", "o")))
        for label, m, want in [("default", with_default, ("value", str, "dflt")),
                               ("generator", gen, None), ("tail call", tail, ("value", int, 9))]:
            with self.subTest(label):
                A = build("A", __add__=m)
                ref = outcome(binary_reference("ADD"), A(), 9)
                for form in BINARY_FORMS:
                    got = outcome(binary_site("ADD", form, 9), A(), 9)
                    if want:
                        self.assertEqual(got, want)
                        self.assertEqual(ref, want)
                    else:
                        # a new generator each time: its type is what compares
                        self.assertEqual(got[:2], ("value", lib.AsyncGenerator))
                        self.assertEqual(ref[:2], got[:2])

    def test_sites_inside_extents(self):
        # The site's frame has a loop, a try and a with-block open around it.
        class Manager:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False

        A = build("A", __add__=returning_other(), __getitem__=raising(IndexError, "no item"))
        for kind, inner in [("add", [(O.FAST_OPERAND_FAST, (lib.Operand.ADD, 0, 1))]),
                            ("item", [(O.FAST_ITEM_FAST, (0, 1))])]:
            for ref in (False, True):
                if ref:
                    inner = ([(O.FAST, 0), (O.OBJECT_OPERAND_VAR, (lib.Operand.ADD, "b"))]
                             if kind == "add" else [(O.VAR_ITEM_VAR, ("a", "b"))])
                rows = [(O.PUSH_LOOP, None), (O.PUSH_TRY, "except"), (O.CONST, Manager()),
                        (O.PUSH_WITH, None), *inner, (O.POP_WITH, None),
                        (O.CLEAR_TRY, None), (O.JUMP, "done"), (O.LABEL, "except"),
                        (O.CONST, lambda e: ("caught", str(e))), (O.EXCEPTION, None), (O.CALL, 1),
                        (O.LABEL, "done"), (O.POP_TRY, None), (O.BREAK, 1), (O.POP_LOOP, None),
                        (O.RETURN, 1)]
                with self.subTest(kind=kind, reference=ref):
                    got = outcome(site_function_rows(rows), A(), 5)
                    self.assertEqual(got, ("value", int, 5) if kind == "add"
                                     else ("value", tuple, ("caught", "no item")))


def code_rows(fn):
    """The rows of a site function's code."""
    return fn.code.soften()


class Surroundings(Differential):
    """What the method sees of the code that applied the operator."""

    def test_a_handled_exception_is_not_the_methods(self):
        seen = []

        def look(self, other):
            seen.append(sys.exception())
            raise ValueError("inside")

        A = build("A", __add__=calling(look))
        for form in BINARY_FORMS:
            for site in (binary_site("ADD", form, 1), binary_reference("ADD")):
                handling = site_function_rows([
                    (O.PUSH_TRY, "except"), (O.CONST, KeyError), (O.CONST, "outer"), (O.CALL, 1),
                    (O.RAISE, 1), (O.CLEAR_TRY, None), (O.JUMP, "done"),
                    (O.LABEL, "except"), (O.CONST, site), (O.FAST2, (0, 1)), (O.CALL, 2),
                    (O.LABEL, "done"), (O.POP_TRY, None), (O.RETURN, 1)])
                with self.subTest(form=form):
                    got = outcome(handling, A(), 1)
                    self.assertEqual(got[:3], ("raise", ValueError, "inside"))
                    self.assertIsNone(got[5])
        self.assertTrue(seen)
        self.assertTrue(all(e is None for e in seen))
        # Outside a handler the site takes its own path, with the same view.
        seen.clear()
        self.assertSame(binary_site("ADD", "fast_fast", 1), binary_reference("ADD"), A(), 1)
        self.assertTrue(all(e is None for e in seen))

    def test_a_shift_finds_no_prompt_of_the_caller(self):
        # The method runs as in a drive of its own: a shift in it looks for
        # its prompt no further than the method's own frames.
        shifting = method([(O.PUSH_SHIFT, 1), (O.POP, 1), (O.CONST, "shifted"), (O.POP_SHIFT, None),
                           (O.RETURN, 1)])
        A = build("A", __add__=shifting)
        def under_prompt(inner):
            return site_function_rows([(O.PUSH_PROMPT, 1), (O.CONST, inner), (O.FAST2, (0, 1)),
                                       (O.CALL, 2), (O.POP_PROMPT, None), (O.RETURN, 1)])

        want = outcome(under_prompt(binary_reference("ADD")), A(), 1)
        self.assertEqual(want[1], lib_prompt_not_found())
        for form in BINARY_FORMS:
            with self.subTest(form=form):
                self.assertEqual(outcome(under_prompt(binary_site("ADD", form, 1)), A(), 1), want)

    def test_a_capture_finds_no_block_of_the_caller(self):
        # A capture in the method looks for its CC block no further than the
        # method's own frames either.
        capturing = method([(O.CAPTURE_CC, 0), (O.RETURN, 1)])
        A = build("A", __add__=capturing)

        def under_block(inner):
            return site_function_rows([(O.PUSH_CC, None), (O.CONST, inner), (O.FAST2, (0, 1)),
                                       (O.CALL, 2), (O.POP_CC, None), (O.RETURN, 1)])

        want = outcome(under_block(binary_reference("ADD")), A(), 1)
        self.assertEqual(want[1:3], (RuntimeError, "CAPTURE_CC: no CC block on dynamic chain"))
        for form in BINARY_FORMS:
            with self.subTest(form=form):
                self.assertEqual(outcome(under_block(binary_site("ADD", form, 1)), A(), 1), want)

    def test_a_parameter_of_the_caller_is_seen(self):
        read = method([(O.PARAM_CONST, ("qel-test-param", "unbound")), (O.RETURN, 1)])
        A = build("A", __add__=read)
        for form in BINARY_FORMS:
            for ref in (False, True):
                inner = binary_reference("ADD") if ref else binary_site("ADD", form, 1)
                outer = site_function_rows([
                    (O.CONST, "bound"), (O.PUSH_PARAM, ("qel-test-param",)),
                    (O.CONST, inner), (O.FAST2, (0, 1)), (O.CALL, 2), (O.POP_PARAM, None),
                    (O.RETURN, 1)])
                with self.subTest(form=form, reference=ref):
                    self.assertEqual(outcome(outer, A(), 1), ("value", str, "bound"))

    def test_an_escape_to_the_callers_continuation(self):
        # The method hands its argument to a continuation of the code that
        # applied the operator: the continuation's point gets the value.
        escape = method([(O.FAST, 1), (O.CONST, 99), (O.CALL, 1), (O.RETURN, 1)])
        A = build("A", __add__=escape)
        for form in ("stack", "stack_fast", "fast_fast"):
            for ref in (False, True):
                inner = binary_reference("ADD") if ref else binary_site("ADD", form, None)
                outer = site_function_rows([
                    (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 1), (O.CONST, inner),
                    (O.FAST2, (0, 1)), (O.CALL, 2), (O.POP_CC, None), (O.RETURN, 1)])
                with self.subTest(form=form, reference=ref):
                    self.assertEqual(outcome(outer, A(), None), ("value", int, 99))


class Continuations(Differential):
    """A continuation taken inside the method: entered while the method
    runs, it resumes there; entered once the method has returned, it is the
    continuation of a finished computation, as on the host's path, where the
    method ran in a demand drive of its own."""

    def capturing(self, box):
        # (self, o): k = the continuation of the body; box.append(k); a
        # second entry returns what k was given, the first returns o.
        return compiled("m", ("self", "o"), [
            (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 2), (O.CONST, box.append),
            (O.FAST, 2), (O.CALL, 1), (O.POP, 1), (O.FAST, 1), (O.POP_CC, None), (O.RETURN, 1)],
            local=("k",))

    def test_an_escape_inside_the_method(self):
        # (self, o): the continuation of a loop that hands o to it at once.
        escaping = compiled("m", ("self", "o"), [
            (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 2), (O.PUSH_LOOP, None),
            (O.FAST2, (2, 1)), (O.CALL, 1), (O.POP, 1), (O.CONTINUE, 0), (O.POP_LOOP, None),
            (O.POP_CC, None), (O.RETURN, 1)], local=("k",))
        A = build("A", __add__=escaping)
        for form in BINARY_FORMS:
            with self.subTest(form=form):
                self.assertEqual(self.assertSame(binary_site("ADD", form, 6), binary_reference("ADD"),
                                                 A(), 6), ("value", int, 6))

    def test_entering_it_after_the_method_returned(self):
        box = []
        A = build("A", __add__=self.capturing(box))

        def entering(site_rows):
            # n = a + b; then the method's continuation, entered with 100
            rows = [*site_rows, (O.POP, 1), (O.CONST, box), (O.ITEM_CONST, -1), (O.CONST, 100),
                    (O.CALL, 1), (O.RETURN, 1)]
            return site_function_rows(rows)

        want = outcome(entering([(O.FAST, 0), (O.OBJECT_OPERAND_VAR, (lib.Operand.ADD, "b"))]),
                       A(), 5)
        self.assertEqual(want[:3], ("raise", lib.QelvaniContinuationDead,
                                    "continuation target context is no longer alive"))
        for label, rows in [("fast_fast", [(O.FAST_OPERAND_FAST, (lib.Operand.ADD, 0, 1))]),
                            ("stack", [(O.FAST2, (0, 1)), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2)])]:
            with self.subTest(label):
                self.assertEqual(outcome(entering(rows), A(), 5), want)


def lib_prompt_not_found():
    import qelvani.exceptions
    return qelvani.exceptions.QelvaniPromptNotFound


class Leaks(LeakCheck, unittest.TestCase):
    """10^5 operations at each site form leave the allocated block count
    where it was: the native frame, the method's frames and the held
    operands all go back."""

    def loop_of(self, site_rows, count=1000):
        # (a, b): the site applied `count` times in a loop extent.
        rows = [(O.FAST_STORE_CONST, (2, 0)),
                (O.PUSH_LOOP, None), (O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 2, count, "end")),
                *site_rows, (O.POP, 1),
                (O.FAST_INPLACE_CONST, (lib.Operand.ADD, 2, 1)), (O.CONTINUE, 0),
                (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1), (O.RETURN_CONST, None)]
        c = code(rows, spec(local=("a", "b", "i")), name="loop")
        return lib.FunctionSpec("loop", lib.FormalsSpec(("a", "b")), c)(None, namespace())

    def test_every_site_form_is_flat(self):
        A = build("A", __add__=returning_other(), __lt__=returning(NotImplemented),
                  __eq__=returning(True), __getitem__=returning_other())
        B = build("B", __radd__=returning("r"), __gt__=returning(False))
        sites = {
            "add": [(O.FAST_OPERAND_FAST, (lib.Operand.ADD, 0, 1))],
            "add reflected": [(O.FAST2, (0, 1)), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2)],
            "ne inverted": [(O.FAST2, (0, 0)), (O.OBJECT_COMPARE, (lib.Compare.NE << 8) | 2)],
            "lt reflected": [(O.FAST2, (0, 1)), (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 2)],
            "branch": [(O.CHECK_COMPARE_FAST, (int(lib.Compare.EQ), 0, 0, "x")), (O.LABEL, "x"),
                       (O.CONST, None)],
            "item": [(O.FAST_ITEM_FAST, (0, 1))],
            "item const": [(O.FAST_ITEM_CONST, (0, "k"))],
        }
        a = A()
        for label, rows in sites.items():
            b = B() if "reflected" in label else 3
            if label == "add reflected":
                a = build("N", __add__=returning(NotImplemented))()
            with self.subTest(label):
                loop = self.loop_of(rows)
                self.assertNoLeak(lambda: lib.demand_call(loop, a, b), repeat=100, slack=50)
            a = A()
