"""Calls from compiled code: the call opcodes and their tail forms, calls of
host callables, classes, bound methods and callable instances, evaluator
callables entered in the same evaluation, star calls, tail calls in
constant chain depth and the recursion limit."""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, drive, expression, namespace, run, spec
from tests.support import LeakCheck, allocated_growth

LT = lib.Compare.LT


def rec(*args, **kwargs):
    return (args, kwargs)


class Box:
    def __init__(self, v):
        self.v = v

    def get(self, extra=0, *, k=0):
        return self.v + extra + k

    def __call__(self, x):
        return ("called", self.v, x)


def ret(*rows):
    return list(rows) + [(O.RETURN, 1)]


# Frame namespace with local fast slots 0 ("a") and 1 ("b").
AB = spec(local=("a", "b"))


class HostCallTest(unittest.TestCase):
    """Every call opcode, and its tail form, calls host callables with the
    arguments laid out as its stack layout says."""

    def cases(self):
        box = Box(10)
        return [
            ("CALL", ret((O.CONST, rec), (O.CONST, 1), (O.CONST, 2), (O.CALL, 2)), {},
             ((1, 2), {})),
            ("CALL no args", ret((O.CONST, rec), (O.CALL, 0)), {}, ((), {})),
            ("CALL_NAMES", ret((O.CONST, rec), (O.CONST, 1), (O.CONST, 2), (O.CONST, ("k",)),
                               (O.CALL_NAMES, 1)), {}, ((1,), {"k": 2})),
            ("CALL_NAMES empty names", ret((O.CONST, rec), (O.CONST, 1), (O.CONST, ()),
                                           (O.CALL_NAMES, 1)), {}, ((1,), {})),
            ("CALL_ATTR method", ret((O.CONST, box), (O.CONST, 5), (O.CALL_ATTR, ("get", 1))),
             {}, 15),
            ("CALL_ATTR_NAMES", ret((O.CONST, box), (O.CONST, 5), (O.CONST, 1),
                                    (O.CALL_ATTR_NAMES, ("get", ("k",), 1))), {}, 16),
            ("CALL_VAR", ret((O.CONST, 3), (O.CALL_VAR, ("a", 1))), {"a": rec}, ((3,), {})),
            ("CALL_VAR_NAMES", ret((O.CONST, 3), (O.CONST, 4),
                                   (O.CALL_VAR_NAMES, ("a", ("x",), 1))), {"a": rec},
             ((3,), {"x": 4})),
            ("CALL_VAR_ATTR", ret((O.CONST, 1), (O.CALL_VAR_ATTR, ("a", "get", 1))), {"a": box},
             11),
            ("CALL_VAR_ATTR_NAMES", ret((O.CONST, 1), (O.CONST, 2),
                                        (O.CALL_VAR_ATTR_NAMES, ("a", "get", ("k",), 1))),
             {"a": box}, 13),
            ("CALL_FAST", ret((O.CONST, 3), (O.CALL_FAST, (1, 1))), {"b": rec}, ((3,), {})),
            ("CALL_FAST_NAMES", ret((O.CONST, 4), (O.CALL_FAST_NAMES, (1, ("y",), 0))),
             {"b": rec}, ((), {"y": 4})),
            ("CALL_FAST_ATTR", ret((O.CALL_FAST_ATTR, (0, "get", 0))), {"a": box}, 10),
            ("CALL_FAST_ATTR_NAMES", ret((O.CONST, 7), (O.CALL_FAST_ATTR_NAMES,
                                                        (0, "get", ("k",), 0))), {"a": box}, 17),
            ("bound method", ret((O.CONST, box.get), (O.CONST, 2), (O.CALL, 1)), {}, 12),
            ("callable instance", ret((O.CONST, box), (O.CONST, 2), (O.CALL, 1)), {},
             ("called", 10, 2)),
            ("builtin", ret((O.CONST, max), (O.CONST, 2), (O.CONST, 9), (O.CALL, 2)), {}, 9),
        ]

    def test_calls_and_tail_calls(self):
        for name, rows, bindings, expected in self.cases():
            for tail in (False, True):
                with self.subTest(name, tail=tail):
                    if tail:
                        # The tail form in the root frame gives the frame's
                        # result: the code after it does not run.
                        call = rows[-2]
                        op = lib.OpCode[call[0].name.replace("CALL", "TAIL_CALL", 1)]
                        rows = rows[:-2] + [(op, call[1]), (O.CONST, "after"), (O.RETURN, 1)]
                    self.assertEqual(run(rows, AB, **bindings), expected)

    def test_classes_are_called_like_any_callable(self):
        out = run(ret((O.CONST, Box), (O.CONST, 4), (O.CALL, 1), (O.CALL_ATTR, ("get", 0))))
        self.assertEqual(out, 4)

    def test_attribute_holding_a_plain_value_is_called_without_the_object(self):
        box = Box(1)
        box.fn = rec
        self.assertEqual(run(ret((O.CONST, box), (O.CONST, 2), (O.CALL_ATTR, ("fn", 1)))),
                         ((2,), {}))
        self.assertEqual(run(ret((O.CONST, 2), (O.CALL_FAST_ATTR, (0, "fn", 1))), AB, a=box),
                         ((2,), {}))

    def test_values_below_the_window_are_kept(self):
        # The call consumes exactly its window; a result in statement
        # position is dropped by the POP that follows it.
        rows = [(O.CONST, "keep"), (O.CONST, rec), (O.CONST, 1), (O.CALL, 1), (O.POP, 1),
                (O.CONST, rec), (O.CALL, 0), (O.POP, 1), (O.RETURN, 1)]
        self.assertEqual(run(rows), "keep")
        rows = [(O.CONST, "keep"), (O.CONST, rec), (O.CALL, 0), (O.RETURN, 2)]
        self.assertEqual(run(rows), ("keep", ((), {})))

    def test_errors(self):
        class Broken:
            def __call__(self):
                raise ValueError("boom")

        cases = [
            ("CALL_NAMES list", ret((O.CONST, rec), (O.CONST, 1), (O.CONST, ["k"]),
                                    (O.CALL_NAMES, 0)), {},
             RuntimeError, r"^CALL_NAMES names must be tuple, not \['k'\]$"),
            ("TAIL_CALL_NAMES list", ret((O.CONST, rec), (O.CONST, ["k"]),
                                         (O.TAIL_CALL_NAMES, 0)), {},
             RuntimeError, r"^TAIL_CALL_NAMES names must be tuple, not \['k'\]$"),
            ("CALL_VAR_NAMES list", ret((O.CONST, 1), (O.CALL_VAR_NAMES, ("a", ["k"], 0))),
             {"a": rec}, RuntimeError, r"^CALL_VAR_NAMES names must be tuple, not \['k'\]$"),
            ("CALL_FAST empty slot", ret((O.CALL_FAST, (1, 0))), {}, NameError, "b"),
            ("CALL_VAR unbound", ret((O.CALL_VAR, ("a", 0))), {}, NameError, "a"),
            ("CALL_ATTR missing", ret((O.CONST, 1), (O.CALL_ATTR, ("nope", 0))), {},
             AttributeError, "nope"),
            ("not callable", ret((O.CONST, 1), (O.CALL, 0)), {}, TypeError, "not callable"),
            ("callee raises", ret((O.CONST, Broken()), (O.CALL, 0)), {}, ValueError, "boom"),
            ("window underrun", ret((O.CONST, rec), (O.CALL, 3)), {}, RuntimeError, ""),
        ]
        for name, rows, bindings, exc, pattern in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, pattern):
                    run(rows, AB, **bindings)

    def test_attribute_calls_follow_the_hosts_method_lookup(self):
        # A method found on the class is called with the object first; an
        # instance attribute that shadows it, or a data descriptor that takes
        # precedence, is called as the value it is, without the object.
        class Shadowed(Box):
            pass

        class Described(Box):
            @property
            def get(self):
                return lambda extra=0: ("property", self.v, extra)

        shadowed = Shadowed(1)
        shadowed.get = lambda extra=0: ("instance", extra)
        xs = [1]
        cases = [
            ("method", Box(3), "get", 7),
            ("instance shadows", shadowed, "get", ("instance", 4)),
            ("data descriptor", Described(2), "get", ("property", 2, 4)),
            ("host method descriptor", xs, "count", 0),
        ]
        for name, obj, attr, want in cases:
            for op in ("CALL_ATTR", "CALL_FAST_ATTR", "CALL_ATTR_STAR"):
                with self.subTest(name, op=op):
                    if op == "CALL_ATTR":
                        rows = ret((O.CONST, obj), (O.CONST, 4), (O.CALL_ATTR, (attr, 1)))
                    elif op == "CALL_FAST_ATTR":
                        rows = ret((O.CONST, 4), (O.CALL_FAST_ATTR, (0, attr, 1)))
                    else:
                        rows = ret((O.CONST, obj), (O.CONST, (4,)),
                                   (O.CALL_ATTR_STAR, (attr, 1)))
                    self.assertEqual(run(rows, AB, a=obj), want)
        with self.subTest("missing"):
            with self.assertRaisesRegex(AttributeError, "'Box' object has no attribute 'nope'"):
                run(ret((O.CONST, Box(1)), (O.CALL_ATTR, ("nope", 0))))


class StarCallTest(unittest.TestCase):
    """Star calls convert the positional operand to a tuple and copy the
    keyword mapping; bad operands raise messages naming their type."""

    def test_operands(self):
        box = Box(1)
        cases = [
            ("list", [(O.CONST, rec), (O.CONST, [1, 2]), (O.CALL_STAR, 1)], ((1, 2), {})),
            ("tuple", [(O.CONST, rec), (O.CONST, (1,)), (O.CALL_STAR, 1)], ((1,), {})),
            ("generator", [(O.CONST, rec), (O.CONST, range(3)), (O.CALL_STAR, 1)],
             ((0, 1, 2), {})),
            ("mapping only", [(O.CONST, rec), (O.CONST, {"k": 1}), (O.CALL_STAR, 2)],
             ((), {"k": 1})),
            ("both", [(O.CONST, rec), (O.CONST, [1]), (O.CONST, {"k": 2}), (O.CALL_STAR, 3)],
             ((1,), {"k": 2})),
            ("neither", [(O.CONST, rec), (O.CALL_STAR, 0)], ((), {})),
            ("attr method", [(O.CONST, box), (O.CONST, [2]), (O.CONST, {"k": 3}),
                             (O.CALL_ATTR_STAR, ("get", 3))], 6),
            ("var", [(O.CONST, [5]), (O.CALL_VAR_STAR, ("a", 1))], ((5,), {})),
            ("var attr", [(O.CONST, [5]), (O.CALL_VAR_ATTR_STAR, ("b", "get", 1))], 6),
            ("fast", [(O.CONST, {"z": 0}), (O.CALL_FAST_STAR, (0, 2))], ((), {"z": 0})),
            ("fast attr", [(O.CONST, (4,)), (O.CALL_FAST_ATTR_STAR, (1, "get", 1))], 5),
            ("tail", [(O.CONST, rec), (O.CONST, [1]), (O.TAIL_CALL_STAR, 1),
                      (O.CONST, "after")], ((1,), {})),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                self.assertEqual(run(ret(*rows), AB, a=rec, b=box), expected)

    def test_bad_operands(self):
        cases = [
            ("int iterable", [(O.CONST, rec), (O.CONST, 5), (O.CALL_STAR, 1)],
             "argument after \\*: must be an iterable, not int"),
            ("list mapping", [(O.CONST, rec), (O.CONST, [1]), (O.CALL_STAR, 2)],
             "argument after \\*\\*: must be a mapping, not list"),
            ("int mapping", [(O.CONST, rec), (O.CONST, ()), (O.CONST, 3), (O.CALL_STAR, 3)],
             "argument after \\*\\*: must be a mapping, not int"),
        ]
        for name, rows, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(TypeError, "^%s$" % message):
                    run(ret(*rows))


class EvaluatorCallableTest(unittest.TestCase):
    """Evaluator callables (expressions, values objects) run in the same
    evaluation; their windows are spilled off the stack first."""

    def test_expression_result_lands_on_the_callers_stack(self):
        inner = expression(ret((O.CONST, 41)))
        rows = ret((O.CONST, 1), (O.CONST, inner), (O.CALL, 0), ADD)
        self.assertEqual(run(rows), 42)

    def test_instance_whose_class_calls_an_evaluator_callable(self):
        # The class `__call__` is an expression: it runs in the same
        # evaluation, through every call form.
        inner = expression(ret((O.CONST, "via call")))
        c = lib.build_class("C", (), {"__call__": inner})()
        cases = [
            ("CALL", [(O.CONST, c), (O.CALL, 0)]),
            ("TAIL_CALL", [(O.CONST, c), (O.TAIL_CALL, 0), (O.CONST, "after")]),
            ("CALL_VAR", [(O.CALL_VAR, ("a", 0))]),
            ("CALL_STAR", [(O.CONST, c), (O.CALL_STAR, 0)]),
        ]
        for name, rows in cases:
            with self.subTest(name):
                self.assertEqual(run(ret(*rows), AB, a=c), "via call")

    def test_spilled_windows(self):
        # values(f) called with the arguments calls f with them; windows of
        # 16 and 17 values take the native-stack and the heap buffer.
        for n in (1, 15, 16, 17, 40):
            with self.subTest(window=n + 1):
                rows = [(O.CONST, lib.values()), (O.CONST, rec)]
                rows += [(O.CONST, i) for i in range(n - 1)]
                rows.append((O.CALL, n))
                self.assertEqual(run(ret(*rows)), (tuple(range(n - 1)), {}))

    def test_tail_call_that_finishes_at_once_returns_from_the_frame(self):
        # A values object calls a host function at once: nothing replaces
        # the frame, and its code after the tail call must not run.
        inner = expression([(O.CONST, lib.values(1)), (O.CONST, rec), (O.CONST, 2),
                            (O.TAIL_CALL, 2), (O.CONST, "after"), (O.RETURN, 1)])
        rows = [(O.CONST, inner), (O.CALL, 0), (O.CONST, "next"), (O.RETURN, 2)]
        self.assertEqual(run(rows), (((1, 2), {}), "next"))
        star = [(O.CONST, lib.values()), (O.CONST, [rec, 3]), (O.TAIL_CALL_STAR, 1),
                (O.CONST, "after"), (O.RETURN, 1)]
        self.assertEqual(run(star), ((3,), {}))

    def test_tail_call_of_a_host_callable_from_a_called_frame(self):
        # The frame that tail-calls is replaced: the value lands on its
        # caller's stack and the caller continues after its call.
        inner = expression([(O.CONST, rec), (O.CONST, 7), (O.TAIL_CALL, 1), (O.CONST, "after"),
                            (O.RETURN, 1)])
        rows = ret((O.CONST, inner), (O.CALL, 0), (O.CONST, "next"), (O.RETURN, 2))
        self.assertEqual(run(rows[:-1]), (((7,), {}), "next"))

    def test_tail_call_whose_awaitable_value_is_returned_from_the_frame(self):
        # A host tail call that cannot pop its frame (the bottom frame, or a
        # frame whose caller receives its return by delivery) returns the
        # settled value from the frame, whether the awaitable settles by a
        # coroutine frame run inline or by the drive awaiting it; the code
        # after the tail call never runs.
        class Later:
            def __await__(self):
                got = yield "waiting"
                return ("later", got)

        def fresh():
            return expression(ret((O.CONST, "inline")))()

        def failing():
            return expression([(O.CONST, 1), (O.CONST, 0), (O.OBJECT_OPERAND,
                                                            (lib.Operand.TRUE_DIVIDE << 8) | 2),
                               (O.RETURN, 1)])()

        def tail(callable_, *args):
            return [(O.CONST, callable_), *[(O.CONST, a) for a in args],
                    (O.TAIL_CALL, len(args)), (O.CONST, "after"), (O.RETURN, 1)]

        rows_star = [(O.CONST, fresh), (O.CONST, []), (O.TAIL_CALL_STAR, 1), (O.CONST, "after"),
                     (O.RETURN, 1)]
        cases = [
            ("coroutine", tail(fresh), (), "inline"),
            ("host awaitable", tail(Later), ("sent",), ("later", "sent")),
            ("star coroutine", rows_star, (), "inline"),
            ("through values", tail(lib.values(), fresh), (), "inline"),
            # Called by a native step: the frame's return goes to that step.
            ("under a native caller", ret((O.CONST, lib.values()),
                                          (O.CONST, expression(tail(Later))), (O.CALL, 1)),
             ("sent",), ("later", "sent")),
        ]
        for name, rows, sends, want in cases:
            with self.subTest(name):
                self.assertEqual(drive(expression(rows)(), sends), want)
        with self.subTest("from a called frame"):
            # The frame is popped first: the value lands on its caller's stack.
            outer = [(O.CONST, expression(tail(Later))), (O.CALL, 0), (O.CONST, "next"),
                     (O.RETURN, 2)]
            self.assertEqual(drive(expression(outer)(), ("sent",)), (("later", "sent"), "next"))
        with self.subTest("raising coroutine"):
            with self.assertRaises(ZeroDivisionError):
                run(tail(failing))


def counting_expression(n, tail, local=("n", "self")):
    """An expression that calls itself (through the variable "self") until
    its counter "n" reaches 0, then returns "done"; with tail the call is a
    tail call."""
    nspec = spec(local=local)
    ns = namespace(nspec, n=n)
    call = O.TAIL_CALL_VAR if tail else O.CALL_VAR
    rows = [
        (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 1, "go")),
        (O.CONST, "done"), (O.RETURN, 1),
        (O.LABEL, "go"),
        (O.FAST_INPLACE_CONST, (int(lib.Operand.SUBTRACT), 0, 1)),
        (call, ("self", 0)),
        (O.RETURN, 1),
    ]
    expr = lib.Expression(code(rows, nspec), ns)
    ns.store("self", expr)
    return expr


class RecursionTest(unittest.TestCase):
    def test_self_tail_calls_run_in_constant_chain_depth(self):
        # Far more calls than the frame-depth limit allows.
        self.assertEqual(drive(counting_expression(100_000, tail=True)()), "done")

    def test_non_tail_recursion_stops_at_the_limit(self):
        with self.assertRaisesRegex(RecursionError, "^maximum recursion depth exceeded$"):
            drive(counting_expression(sys.getrecursionlimit() + 10, tail=False)())
        # Below the limit it runs to the end.
        self.assertEqual(drive(counting_expression(50, tail=False)()), "done")

    def test_mixed_compiled_and_host_recursion_raises(self):
        holder = {}

        def host():
            return drive(holder["expr"]())

        nspec = spec(local=("host",))
        expr = lib.Expression(code(ret((O.CALL_VAR, ("host", 0))), nspec),
                              namespace(nspec, host=host))
        holder["expr"] = expr
        with self.assertRaises(RecursionError):
            drive(expr())
        holder.clear()


SUB = lib.Operand.SUBTRACT


def function(rows, formals, *, local=None, closure=(), parent=None):
    """A compiled function of the rows with simple positional formals; its
    code sees the formals (then `local`) as fast slots and the `closure`
    names through the parent namespace."""
    nspec = spec(local=tuple(formals) if local is None else local, closure=closure)
    return lib.function(code(rows, nspec), namespace() if parent is None else parent,
                        lib.FormalsSpec(tuple(formals)))


def sub_const(slot, k):
    return [(O.FAST, slot), (O.CONST, k), (O.OBJECT_OPERAND, (int(SUB) << 8) | 2)]


def add2():
    return function(ret((O.FAST, 0), (O.FAST, 1), ADD), ("a", "b"))


def countdown(tail, name="loop"):
    """loop(n): "done" when n < 1, else loop(n - 1) (a tail call with tail)."""
    top = namespace(spec(local=(name,)))
    call = O.TAIL_CALL_VAR if tail else O.CALL_VAR
    rows = [(O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 1, "go")), (O.CONST, "done"),
            (O.RETURN, 1), (O.LABEL, "go"), *sub_const(0, 1), (call, (name, 1)), (O.RETURN, 1)]
    fn = function(rows, ("n",), closure=(name,), parent=top)
    top.store(name, fn)
    return fn


class FunctionCallTest(LeakCheck, unittest.TestCase):
    """Compiled functions called from compiled code: by slot through their
    cached frames, with keywords through the full binding, by star calls,
    as methods and as an instance's `__call__`, and in tail position."""

    def test_call_forms(self):
        f = add2()
        cases = [
            ("CALL", [(O.CONST, f), (O.CONST, 1), (O.CONST, 2), (O.CALL, 2)]),
            ("CALL_NAMES", [(O.CONST, f), (O.CONST, 1), (O.CONST, 2), (O.CONST, ("b",)),
                            (O.CALL_NAMES, 1)]),
            ("CALL_NAMES all keywords", [(O.CONST, f), (O.CONST, 2), (O.CONST, 1),
                                         (O.CONST, ("b", "a")), (O.CALL_NAMES, 0)]),
            ("CALL_VAR", [(O.CONST, 1), (O.CONST, 2), (O.CALL_VAR, ("a", 2))]),
            ("CALL_FAST", [(O.CONST, 1), (O.CONST, 2), (O.CALL_FAST, (0, 2))]),
            ("CALL_FAST_NAMES", [(O.CONST, 1), (O.CONST, 2), (O.CALL_FAST_NAMES, (0, ("b",), 1))]),
            ("CALL_STAR", [(O.CONST, f), (O.CONST, [1]), (O.CONST, {"b": 2}), (O.CALL_STAR, 3)]),
            ("CALL_VAR_STAR", [(O.CONST, (1, 2)), (O.CALL_VAR_STAR, ("a", 1))]),
        ]
        for name, rows in cases:
            call = rows[-1]
            tail_op = lib.OpCode[call[0].name.replace("CALL", "TAIL_CALL", 1)]
            tail_rows = rows[:-1] + [(tail_op, call[1]), (O.CONST, "after")]
            for tail, program in ((False, rows), (True, tail_rows)):
                with self.subTest(name, tail=tail):
                    # Twice: the second call runs in the frame the first one
                    # left in the function's cache.
                    self.assertEqual(run(ret(*program), AB, a=f), 3)
                    self.assertEqual(run(ret(*program), AB, a=f), 3)

    def test_arity_errors_pass_through(self):
        f = add2()
        for n in (1, 3):
            with self.subTest(nargs=n):
                rows = [(O.CONST, i) for i in range(n)] + [(O.CALL_FAST, (0, n))]
                with self.assertRaises(TypeError):
                    run(ret(*rows), AB, a=f)

    def test_methods_and_callable_instances(self):
        get = function(ret((O.FAST_ATTR, (0, "v")), (O.FAST, 1), ADD), ("self", "x"))
        K = lib.build_class("K", (), {"get": get, "__call__": get})
        k = K()
        k.v = 100
        cases = [
            ("CALL_ATTR", [(O.CONST, k), (O.CONST, 1), (O.CALL_ATTR, ("get", 1))]),
            ("CALL_ATTR_NAMES", [(O.CONST, k), (O.CONST, 1), (O.CALL_ATTR_NAMES,
                                                            ("get", ("x",), 0))]),
            ("CALL_VAR_ATTR", [(O.CONST, 1), (O.CALL_VAR_ATTR, ("a", "get", 1))]),
            ("CALL_FAST_ATTR", [(O.CONST, 1), (O.CALL_FAST_ATTR, (0, "get", 1))]),
            ("CALL_FAST_ATTR_NAMES", [(O.CONST, 1), (O.CALL_FAST_ATTR_NAMES,
                                                   (0, "get", ("x",), 0))]),
            ("CALL_FAST_ATTR_STAR", [(O.CONST, [1]), (O.CALL_FAST_ATTR_STAR, (0, "get", 1))]),
            ("instance CALL", [(O.CONST, k), (O.CONST, 1), (O.CALL, 1)]),
            ("instance CALL_FAST", [(O.CONST, 1), (O.CALL_FAST, (0, 1))]),
            ("instance CALL_NAMES", [(O.CONST, k), (O.CONST, 1), (O.CONST, ("x",)),
                                     (O.CALL_NAMES, 0)]),
            ("instance TAIL_CALL", [(O.CONST, k), (O.CONST, 1), (O.TAIL_CALL, 1),
                                    (O.CONST, "after")]),
        ]
        for name, rows in cases:
            with self.subTest(name):
                for _ in range(2):
                    self.assertEqual(run(ret(*rows), AB, a=k), 101)
        # A bound method stored on another object keeps its own receiver.
        other = K()
        other.v = 0
        other.borrowed = k.get
        for call in ((O.CALL_FAST_ATTR, (0, "borrowed", 1)),
                     (O.CALL_VAR_ATTR, ("a", "borrowed", 1))):
            with self.subTest(call[0].name, receiver="other"):
                self.assertEqual(run(ret((O.CONST, 1), call), AB, a=other), 101)

    def test_cached_frames_make_calls_allocate_nothing(self):
        # 10^5 calls inside one run, after a warm-up run: of a two-argument
        # function by CALL_FAST and CALL_VAR, and of a method (self and one
        # argument) by CALL_FAST_ATTR.
        nspec = spec(local=("i", "f"))
        get = function(ret((O.FAST_ATTR, (0, "v")), (O.FAST, 1), ADD), ("self", "x"))
        k = lib.build_class("K", (), {"get": get})()
        k.v = 1
        cases = [
            ((O.CONST, 1), (O.CALL_FAST, (1, 2)), add2()),
            ((O.CONST, 1), (O.CALL_VAR, ("f", 2)), add2()),
            ((O.NOOP, None), (O.CALL_FAST_ATTR, (1, "get", 1)), k),
        ]
        for extra, call, f in cases:
            def loop(n):
                rows = [(O.LABEL, "top"), (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, n, "end")),
                        (O.FAST, 0), extra, call, (O.POP, 1),
                        (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)), (O.JUMP, "top"),
                        (O.LABEL, "end"), (O.FAST, 0), (O.RETURN, 1)]
                return lib.Expression(code(rows, nspec), namespace(nspec, i=0, f=f))

            with self.subTest(call[0].name):
                small, large = loop(10), loop(100_000)
                drive(small())
                before = sys.getallocatedblocks()
                self.assertEqual(drive(large()), 100_000)
                self.assertLess(sys.getallocatedblocks() - before, 20)

    def test_recursive_function(self):
        top = namespace(spec(local=("fib",)))
        rows = [(O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 2, "go")), (O.FAST, 0), (O.RETURN, 1),
                (O.LABEL, "go"), *sub_const(0, 1), (O.CALL_VAR, ("fib", 1)),
                *sub_const(0, 2), (O.CALL_VAR, ("fib", 1)), ADD, (O.RETURN, 1)]
        fib = function(rows, ("n",), closure=("fib",), parent=top)
        top.store("fib", fib)
        self.assertEqual(drive(fib(20)), 6765)

    def test_self_tail_calls_reuse_the_frame_and_namespace(self):
        loop = countdown(tail=True)
        self.assertEqual(drive(loop(10)), "done")
        before = sys.getallocatedblocks()
        self.assertEqual(drive(loop(1_000_000)), "done")
        self.assertLess(sys.getallocatedblocks() - before, 20)

    def test_closures_made_before_a_self_tail_call_keep_their_values(self):
        # Each run makes a closure over its own namespace and passes it on;
        # the last closure still sees the n of the run that made it.
        top = namespace(spec(local=("loop",)))
        inner = lib.FunctionSpec(None, lib.FormalsSpec(()),
                                 code(ret((O.VAR, "n")), spec(closure=("n",))))
        rows = [(O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 1, "go")), (O.FAST, 1), (O.RETURN, 1),
                (O.LABEL, "go"), *sub_const(0, 1), (O.CONST, inner),
                (O.BUILD_FUNCTION, ((), ())), (O.TAIL_CALL_VAR, ("loop", 2)), (O.RETURN, 1)]
        loop = function(rows, ("n", "saved"), closure=("loop",), parent=top)
        top.store("loop", loop)
        closure = drive(loop(50, None))
        self.assertEqual(drive(closure()), 1)

    def test_self_tail_calls_through_the_own_slot(self):
        # loop(i, n, saved) finds itself in its local slot 3 and tail-calls
        # itself with TAIL_CALL_FAST: the frame and namespace are reused
        # (nothing allocated per call). A closure made over one run's
        # namespace and passed on makes the next run build a new namespace,
        # and the closure keeps the i of the run that made it.
        inner = lib.FunctionSpec(None, lib.FormalsSpec(()),
                                 code(ret((O.VAR, "i")), spec(closure=("i",))))

        def loop_fn(capture):
            saved = [(O.CONST, inner), (O.BUILD_FUNCTION, ((), ()))] if capture else [(O.FAST, 2)]
            rows = [(O.CHECK_COMPARE_FAST, (int(LT), 0, 1, "done")),
                    (O.FAST, 0), (O.CONST, 1), ADD, (O.FAST, 1), *saved,
                    (O.TAIL_CALL_FAST, (3, 3)), (O.CONST, "after"), (O.RETURN, 1),
                    (O.LABEL, "done"), (O.FAST, 2 if capture else 0), (O.RETURN, 1)]
            nspec = spec(local=("i", "n", "saved", "loop"))
            return lib.FunctionSpec("loop", lib.FormalsSpec(("i", "n", "saved")),
                                    code(rows, nspec))(None, namespace())

        loop = loop_fn(False)
        self.assertEqual(drive(loop(0, 10, None)), 10)
        before = sys.getallocatedblocks()
        self.assertEqual(drive(loop(0, 200_000, None)), 200_000)
        self.assertLess(sys.getallocatedblocks() - before, 20)
        self.assertEqual(drive(drive(loop_fn(True)(0, 50, None))()), 49)

    def test_mutual_tail_calls_run_in_constant_depth(self):
        # even and odd call each other: each tail call builds a new
        # namespace in the reused frame.
        top = namespace(spec(local=("even", "odd")))

        def half(name, other, at_zero):
            rows = [(O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 1, "go")), (O.CONST, at_zero),
                    (O.RETURN, 1), (O.LABEL, "go"), *sub_const(0, 1),
                    (O.TAIL_CALL_VAR, (other, 1)), (O.RETURN, 1)]
            top.store(name, function(rows, ("n",), closure=(other,), parent=top))

        half("even", "odd", True)
        half("odd", "even", False)
        self.assertIs(drive(top.deref("even")(20_001)), False)

    def test_recursion_limit(self):
        with self.assertRaisesRegex(RecursionError, "^maximum recursion depth exceeded$"):
            drive(countdown(tail=False)(sys.getrecursionlimit() + 10))
        self.assertEqual(drive(countdown(tail=False)(100)), "done")
        deep = countdown(tail=False)

        def overflow():
            with self.assertRaises(RecursionError):
                drive(deep(sys.getrecursionlimit() + 10))

        self.assertLess(allocated_growth(overflow, repeat=20, warmup=5), 50)

    def test_recursion_through_the_host_raises(self):
        top = namespace(spec(local=("host", "f")))

        def host():
            return drive(top.deref("f")())

        top.store("host", host)
        top.store("f", function(ret((O.CALL_VAR, ("host", 0))), (), closure=("host",),
                                parent=top))
        with self.assertRaises(RecursionError):
            drive(top.deref("f")())

    def test_function_paths_do_not_leak(self):
        f = add2()
        get = function(ret((O.FAST_ATTR, (0, "v")), (O.FAST, 1), ADD), ("self", "x"))
        K = lib.build_class("K", (), {"get": get, "__call__": get})
        k = K()
        k.v = 1
        programs = [
            (ret((O.CONST, 1), (O.CONST, 2), (O.CALL_FAST, (0, 2))), f),
            (ret((O.CONST, 1), (O.CONST, 2), (O.CALL_VAR_NAMES, ("a", ("b",), 1))), f),
            (ret((O.CONST, f), (O.CONST, 1), (O.CONST, 2), (O.TAIL_CALL, 2)), f),
            (ret((O.CONST, [1, 2]), (O.CALL_FAST_STAR, (0, 1))), f),
            (ret((O.CONST, 1), (O.CALL_FAST, (0, 1))), f),  # arity error
            (ret((O.CONST, 1), (O.CONST, 2), (O.CONST, 3), (O.CALL_VAR, ("a", 3))), f),
            (ret((O.CONST, 1), (O.CALL_FAST, (0, 1))), k),
            (ret((O.CONST, 1), (O.CALL_FAST_ATTR, (1, "get", 1))), k),
            (ret((O.CONST, 1), (O.CALL_VAR_ATTR, ("b", "get", 1))), k),
            (ret((O.CONST, k), (O.CONST, 1), (O.CALL, 1)), k),
        ]
        for i, (rows, a) in enumerate(programs):
            c = code(rows, AB)

            def once():
                try:
                    drive(lib.Expression(c, namespace(AB, a=a, b=k))())
                except TypeError:
                    pass

            with self.subTest(i):
                self.assertNoLeak(once, repeat=2000)


class CallLeakTest(LeakCheck, unittest.TestCase):
    """No call path leaks what it holds, on success or failure."""

    def test_paths(self):
        box = Box(1)
        inner = expression(ret((O.CONST, 41)))
        programs = [
            ret((O.CONST, rec), (O.CONST, 1), (O.CONST, 2), (O.CONST, ("k",)), (O.CALL_NAMES, 1)),
            ret((O.CONST, box), (O.CONST, 2), (O.CALL_ATTR, ("get", 1))),
            ret((O.CONST, 2), (O.CALL_FAST_ATTR, (1, "get", 1))),
            ret((O.CONST, 2), (O.CALL_VAR_ATTR_NAMES, ("b", "get", ("k",), 0))),
            ret((O.CONST, rec), (O.CONST, [1]), (O.CONST, {"k": 2}), (O.CALL_STAR, 3)),
            ret((O.CONST, box), (O.CONST, [1]), (O.CALL_ATTR_STAR, ("get", 1))),
            ret((O.CONST, inner), (O.CALL, 0)),
            ret((O.CONST, lib.values()), (O.CONST, rec), *[(O.CONST, i) for i in range(20)],
                (O.CALL, 21)),
            ret((O.CONST, rec), (O.CONST, 1), (O.TAIL_CALL, 1)),
            ret((O.CONST, rec), (O.CONST, 5), (O.CALL_STAR, 1)),
            ret((O.CONST, rec), (O.CONST, 5), (O.CALL_STAR, 2)),
            ret((O.CONST, box), (O.CALL_ATTR, ("nope", 0))),
            ret((O.CONST, 1), (O.CALL_VAR_NAMES, ("a", ["k"], 0))),
        ]
        for i, rows in enumerate(programs):
            c = code(rows, AB)

            def once():
                try:
                    drive(lib.Expression(c, namespace(AB, a=rec, b=box))())
                except (TypeError, AttributeError, RuntimeError):
                    pass

            with self.subTest(i):
                self.assertNoLeak(once, repeat=2000)

    def test_host_call_loop_allocates_nothing_per_call(self):
        # 10^5 calls of a host function inside one run: the blocks allocated
        # do not grow with the number of calls.
        nspec = spec(local=("i", "f"))

        def loop(n):
            rows = [
                (O.LABEL, "top"),
                (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, n, "end")),
                (O.CONST, 1), (O.CALL_FAST, (1, 1)), (O.POP, 1),
                (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1)),
                (O.JUMP, "top"),
                (O.LABEL, "end"), (O.FAST, 0), (O.RETURN, 1),
            ]
            return lib.Expression(code(rows, nspec), namespace(nspec, i=0, f=abs))

        small, large = loop(10), loop(100_000)
        drive(small())
        before = sys.getallocatedblocks()
        self.assertEqual(drive(large()), 100_000)
        self.assertLess(sys.getallocatedblocks() - before, 100)


if __name__ == "__main__":
    unittest.main()
