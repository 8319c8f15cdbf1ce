"""The short paths of compiled-to-compiled calls: calls with keywords bound
by slot into a function's cached frame, positional calls whose left-out
formals take their defaults there, calls of a function found by name or in
a global slot, and a function's self tail call
rebinding its own namespace in the handler. Each must give exactly what the
general binding and the general tail call give: values, errors and their
messages, and nothing kept or leaked."""

import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import ADD, O, code, drive, namespace, run, spec
from tests.support import LeakCheck

LT = lib.Compare.LT
SUB = lib.Operand.SUBTRACT


def ret(*rows):
    return list(rows) + [(O.RETURN, 1)]


def kw_function(pos=(), kwd=(), kwd_only=(), defaults=None, rows=None):
    """f(pos..., kwd..., *, kwd_only...) returning the tuple of its formals
    in slot order (or running `rows`)."""
    names = tuple(pos) + tuple(kwd) + tuple(kwd_only)
    if rows is None:
        rows = ret(*[(O.FAST, i) for i in range(len(names))], (O.BUILD_LIST, len(names)))
    nspec = spec(local=names)
    fspec = lib.FunctionSpec("f", lib.FormalsSpec(tuple(pos), None, tuple(kwd) or None,
                                                  tuple(kwd_only) or None), code(rows, nspec))
    return fspec(defaults, namespace())


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as exc:  # the outcome itself is compared
        return ("raise", type(exc), str(exc))


# Caller frame: the callee in fast slot 0.
CALLER = spec(local=("f", "x"))


def keyword_call(f, args, names, op="CALL_FAST_NAMES"):
    """The outcome of calling f from compiled code with the positional
    values args[:-len(names)] and the keyword values after them."""
    rows = [(O.CONST, a) for a in args]
    npos = len(args) - len(names)
    if op == "CALL_FAST_NAMES":
        rows.append((O.CALL_FAST_NAMES, (0, names, npos, 0)))
    elif op == "CALL_VAR_NAMES":
        rows.append((O.CALL_VAR_NAMES, ("f", names, npos, 0)))
    else:
        rows = [(O.CONST, f)] + rows + [(O.CONST, names), (O.CALL_NAMES, npos)]
    return outcome(lambda: run(ret(*rows), CALLER, f=f))


def host_call(f, args, names):
    """The same call made from the host, which binds through the general
    formals binding."""
    npos = len(args) - len(names)
    kwargs = dict(zip(names, args[npos:]))
    return outcome(lambda: drive(f(*args[:npos], **kwargs)))


def counting_loop(body):
    """The rows of a loop running `body` (which leaves nothing) while slot 0,
    the counter, is below n, with n set by `at(rows, n)`; they return the
    count."""
    return [(O.LABEL, "top"), (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 0, "end")), *body,
            (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1, 0)), (O.JUMP, "top"),
            (O.LABEL, "end"), (O.FAST, 0), (O.RETURN, 1)]


def at(rows, n):
    """counting_loop's rows running n passes."""
    rows = list(rows)
    rows[1] = (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, n, "end"))
    return rows


def assert_loop_holds_nothing(test, loop, held):
    """loop(n) makes an expression of n passes: after a warm-up run, 10^5
    passes leave the block count within 20 and the reference count of
    `held` as it was."""
    drive(loop(10)())
    large = loop(100_000)
    refs = sys.getrefcount(held)
    before = sys.getallocatedblocks()
    test.assertEqual(drive(large()), 100_000)
    test.assertLess(sys.getallocatedblocks() - before, 20)
    test.assertEqual(sys.getrefcount(held), refs)


def fresh(s):
    """An equal str that is not the interned one."""
    return "".join(list(s))


class KeywordCallTest(LeakCheck, unittest.TestCase):
    """Calls with keywords of functions whose formals are positional,
    keyword and keyword-only groups: each shape, run twice so that the second
    call enters the frame the first one left in the cache, against the host's
    call of the same function."""

    def shapes(self):
        f = kw_function(("a",), ("b",), ("c",), {"c": 30, "b": 20})
        g = kw_function(("a",), (), ("by",))
        # A default under a pos formal's name is never taken.
        h = kw_function(("a", "b"), ("c",), (), {"a": 10, "b": 20, "c": 30})
        return [
            ("pos formals by keyword", h, (1, 2), ("b", "a")),
            ("pos formal with a default left out", h, (2,), ("b",)),
            ("every pos formal left out", h, (3,), ("c",)),
            ("all by keyword in order", f, (1, 2, 3), ("a", "b", "c")),
            ("keywords out of order", f, (3, 1, 2), ("c", "a", "b")),
            ("positional then keywords", f, (1, 2, 3), ("b", "c")),
            ("a default left out", f, (1, 3), ("c",)),
            ("every default left out", f, (1,), ()),
            ("two positionals and a kw-only", f, (1, 2, 3), ("c",)),
            ("kw-only required", g, (1, 5), ("by",)),
            ("kw-only missing", g, (1,), ()),
            ("kw-only given by position", g, (1, 2), ()),
            ("unknown keyword", g, (1, 2), ("bx",)),
            ("given twice", f, (1, 2), ("a",)),
            ("too many positionals", f, (1, 2, 3, 4), ("c",)),
            ("equal but not interned names", f, (1, 2, 3), (fresh("c"), fresh("b"))),
            ("missing positional", f, (2,), ("b",)),
        ]

    def test_shapes_match_the_general_binding(self):
        for name, f, args, names in self.shapes():
            expected = host_call(f, args, names)
            for op in ("CALL_FAST_NAMES", "CALL_VAR_NAMES", "CALL_NAMES"):
                with self.subTest(name, op=op):
                    self.assertEqual(keyword_call(f, args, names, op), expected)
                    self.assertEqual(keyword_call(f, args, names, op), expected)

    def test_values_and_messages(self):
        g = kw_function(("a",), (), ("by",))
        self.assertEqual(keyword_call(g, (1, 5), ("by",)), ("value", [1, 5]))
        missing = keyword_call(g, (1,), ())
        self.assertEqual(missing[:2], ("raise", TypeError))
        self.assertIn("missing keyword-only argument", missing[2])
        self.assertIn("by", missing[2])
        twice = keyword_call(kw_function(("a",), ("b",)), (1, 2), ("a",))
        self.assertEqual(twice[:2], ("raise", TypeError))
        self.assertIn("got multiple values for argument", twice[2])
        # Once the function has a cached frame, a pos formal left out is
        # still missing, whatever its name has in the defaults.
        h = kw_function(("a", "b"), (), (), {"a": 10, "b": 20})
        self.assertEqual(keyword_call(h, (1, 2), ("b",)), ("value", [1, 2]))
        for _ in range(2):
            self.assertEqual(keyword_call(h, (2,), ("b",)),
                             ("raise", TypeError, "<namespace>() missing positional argument a"))
        # The same name twice is left to the general binding, which raises.
        self.assertEqual(keyword_call(g, (1, 2, 3), ("by", "by"))[:2], ("raise", TypeError))

    def test_boxed_formal_is_stored_through_its_cell(self):
        # The kw-only formal is captured by an inner function, so its slot
        # holds a cell: the keyword value goes through it.
        inner = lib.FunctionSpec(None, lib.FormalsSpec(()), code(ret((O.VAR, "by")),
                                                                 spec(closure=("by",))))
        rows = ret((O.CONST, inner), (O.BUILD_FUNCTION, ((), ())))
        g = kw_function(("a",), (), ("by",), rows=rows)
        for k in (7, 8):
            with self.subTest(by=k):
                kind, closure = keyword_call(g, (1, k), ("by",))
                self.assertEqual(kind, "value")
                self.assertEqual(drive(closure()), k)

    def test_keyword_loop_allocates_nothing_and_keeps_no_reference(self):
        # 10^5 keyword calls in one run after a warm-up run; the value
        # passed by keyword is held by nothing afterwards.
        g = kw_function(("a",), (), ("by",), rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        token = 10 ** 30
        nspec = spec(local=("i", "f", "k"))
        rows = counting_loop([(O.FAST, 0), (O.FAST, 2), (O.CALL_FAST_NAMES, (1, ("by",), 1, 0)),
                              (O.POP, 1)])
        assert_loop_holds_nothing(self, lambda n: lib.Expression(
            code(at(rows, n), nspec), namespace(nspec, i=0, f=g, k=token)), token)
        self.assertNoLeak(lambda: keyword_call(g, (1, 2), ("bx",)), repeat=2000)
        self.assertNoLeak(lambda: keyword_call(g, (1, 2), ("by",)), repeat=2000)

    def test_recursion_limit(self):
        # f(n, *, k) calls itself by keyword without end.
        nspec = spec(local=("n", "k", "f"))
        rows = ret((O.FAST, 0), (O.FAST, 1), (O.CALL_FAST_NAMES, (2, ("k",), 1, 0)))
        fspec = lib.FunctionSpec("f", lib.FormalsSpec(("n",), None, None, ("k",)),
                                 code(rows, nspec))
        f = fspec(None, namespace())
        with self.assertRaises(RecursionError):
            drive(f(1, k=2))
        # The frames the failed run left behind still serve a sound call.
        g = kw_function(("a",), (), ("by",))
        self.assertEqual(keyword_call(g, (1, 5), ("by",)), ("value", [1, 5]))

    def test_binding_error_before_the_depth_limit(self):
        # down(n, a, v) recurses n deep, then calls g(a, k=v) or g(a, m=v)
        # by keyword. One frame above the limit, the call that binds raises
        # RecursionError, the one that leaves k out its TypeError, as the
        # general path does, although g has a cached frame. The default
        # taken for m is not kept by the call refused at the limit.
        token = 10 ** 40
        g = kw_function(("a",), (), ("k", "m"), {"m": token})
        self.assertEqual(keyword_call(g, (1, 2), ("k",)), ("value", [1, 2, token]))

        def make_down(name):
            top = namespace(spec(local=("down", "g")), g=g)
            rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LE) | 0x20, 0, 0, "deeper")),
                    (O.VAR, "g"), (O.FAST, 1), (O.FAST, 2), (O.CONST, (name,)),
                    (O.CALL_NAMES, 1), (O.RETURN, 1),
                    (O.LABEL, "deeper"), (O.FAST, 0), (O.CONST, 1),
                    (O.OBJECT_OPERAND, (int(SUB) << 8) | 2), (O.FAST, 1), (O.FAST, 2),
                    (O.CALL_VAR, ("down", 3)), (O.RETURN, 1)]
            down = lib.function(code(rows, spec(local=("n", "a", "v"), closure=("down", "g"))),
                                top, lib.FormalsSpec(("n", "a", "v")))
            top.store("down", down)
            return lambda n: outcome(lambda: ccall(down, n, "x", 5))

        binds, leaves_k_out = make_down("k"), make_down("m")
        limit = sys.getrecursionlimit()
        deepest = next(n for n in range(limit, 0, -1) if binds(n)[0] == "value")
        self.assertEqual(binds(deepest), ("value", ["x", 5, token]))
        refs = sys.getrefcount(token)
        self.assertEqual(binds(deepest + 1)[:2], ("raise", RecursionError))
        self.assertEqual(sys.getrefcount(token), refs)
        self.assertEqual(leaves_k_out(deepest + 1),
                         ("raise", TypeError, "<namespace>() missing keyword-only argument k"))


def positional_call(f, args, op, receiver=None, cache=True):
    """The outcome of f(*args) made from compiled code by `op`: CALL_FAST
    (the callee in a fast slot), CALL_VAR (by name), CALL (pushed),
    CALL_FAST_STAR (the arguments in a tuple) or through a partial of f; or,
    with a receiver, the method call receiver.m(*args) through
    CALL_FAST_ATTR, CALL_ATTR or CALL_VAR_ATTR, m being f on its class."""
    rows = [(O.CONST, a) for a in args]
    n = len(args)
    if op == "CALL_FAST":
        rows.append((O.CALL_FAST, (0, n, 0, 0)))
    elif op == "CALL_VAR":
        rows.append((O.CALL_VAR, ("f", n, 0, 0)))
    elif op == "CALL":
        rows = [(O.FAST, 0)] + rows + [(O.CALL, n)]
    elif op == "CALL_FAST_STAR":
        rows = [(O.CONST, tuple(args)), (O.CALL_FAST_STAR, (0, 1, 0, 0))]
    elif op == "partial":
        rows = rows + [(O.CALL_VAR, ("p", n, 0, 0))]
        return outcome(lambda: run(ret(*rows), spec(local=("f", "x", "p")), cache=cache, f=f,
                                   x=receiver, p=lib.partial(f)))
    elif op == "CALL_FAST_ATTR":
        rows.append((O.CALL_FAST_ATTR, (1, "m", n, 0)))
    elif op == "CALL_ATTR":
        rows = [(O.FAST, 1)] + rows + [(O.CALL_ATTR, ("m", n, 0, 0))]
    else:
        rows.append((O.CALL_VAR_ATTR, ("x", "m", n, 0)))
    return outcome(lambda: run(ret(*rows), CALLER, cache=cache, f=f, x=receiver))


PLAIN_OPS = ("CALL_FAST", "CALL_VAR", "CALL", "CALL_FAST_STAR", "partial")
METHOD_OPS = ("CALL_FAST_ATTR", "CALL_ATTR", "CALL_VAR_ATTR")


class DefaultsCallTest(LeakCheck, unittest.TestCase):
    """Positional calls that leave trailing kwd and kwd_only formals to
    their defaults enter the function's cached frame by slot: each shape,
    run three times (a fresh function, then through the frame the first
    call left and the defaults it read), must give what the host's call,
    which binds through the general formals binding, gives."""

    def shapes(self):
        b = lib.symbol("b")
        return [
            ("one default left out", kw_function(("a",), ("b",), (), {"b": 1}), [(1,), (1, 2)]),
            ("two defaults", kw_function(("a",), ("b", "c"), (), {"b": 1, "c": 2}),
             [(1,), (1, 5), (1, 5, 6)]),
            ("only the last has one", kw_function(("a",), ("b", "c"), (), {"c": 2}),
             [(1,), (1, 5), ()]),
            ("kw-only defaults", kw_function(("a",), ("b",), ("k", "m"), {"b": 1, "k": 3, "m": 4}),
             [(1,), (1, 2), (1, 2, 3)]),
            ("kw-only without a default", kw_function(("a",), (), ("k",), {"z": 0}), [(1,)]),
            ("no pos formals", kw_function((), ("b",), ("k",), {"b": 1, "k": 2}), [(), (5,)]),
            ("pos formal named in the defaults", kw_function(("a", "b"), ("c",), (),
                                                            {"a": 1, "b": 2, "c": 3}),
             [(7,), (7, 8)]),
            ("empty defaults", kw_function(("a",), ("b",), (), {}), [(1,)]),
            ("no defaults", kw_function(("a",), ("b",), ()), [(1,)]),
            ("a key that is not a str", kw_function(("a",), ("b",), (), {"b": 1, 7: 0}), [(1,)]),
            ("a formal that is a symbol", kw_function(("a",), (b,), (), {b: 1}), [(1,)]),
        ]

    def test_shapes_match_the_general_binding(self):
        for name, f, calls in self.shapes():
            for args in calls:
                expected = host_call(f, args, ())
                for op in PLAIN_OPS:
                    with self.subTest(name, args=args, op=op):
                        for _ in range(3):
                            self.assertEqual(positional_call(f, args, op), expected)

    def test_method_calls_match_the_general_binding(self):
        for cache in (True, False):
            for name, f, calls in self.shapes():
                obj = lib.build_class("K", (), {"m": f})()
                for args in calls:
                    expected = host_call(f, (obj,) + args, ())
                    for op in METHOD_OPS:
                        with self.subTest(name, args=args, op=op, cache=cache):
                            for _ in range(3):
                                self.assertEqual(positional_call(f, args, op, obj, cache),
                                                 expected)

    def test_values_and_messages(self):
        token = object()
        f = kw_function(("a",), ("b",), ("k",), {"b": token, "k": 2})
        for _ in range(3):
            kind, got = positional_call(f, (1,), "CALL_FAST")
            self.assertEqual(kind, "value")
            self.assertIs(got[1], token)
        g = kw_function(("a",), ("b", "c"), (), {"c": 2})
        for _ in range(3):
            self.assertEqual(positional_call(g, (1,), "CALL_FAST"),
                             ("raise", TypeError, "<namespace>() missing keyword argument b"))
        h = kw_function(("a",), ("b",), ())
        self.assertEqual(positional_call(h, (1,), "CALL_FAST"),
                         ("raise", TypeError, "<namespace>() missing keyword argument: b"))

    def test_defaults_changed_between_calls(self):
        f = kw_function(("a",), ("b", "c"), (), {"b": 1, "c": 2})
        defaults = f.formals.defaults
        steps = [
            lambda: None,
            lambda: defaults.__setitem__("c", 30),
            lambda: defaults.__setitem__("b", [4]),
            lambda: defaults.__delitem__("b"),
            lambda: defaults.__setitem__("b", 5),
            lambda: defaults.clear(),
            lambda: defaults.update(b=6, c=7),
            lambda: defaults.__setitem__(8, 0),
        ]
        for i, change in enumerate(steps):
            change()
            for args in ((1,), (1, 2)):
                expected = host_call(f, args, ())
                for op in PLAIN_OPS:
                    with self.subTest(step=i, args=args, op=op):
                        for _ in range(2):
                            self.assertEqual(positional_call(f, args, op), expected)
        # A default given to a formal that had none serves the next call.
        g = kw_function(("a",), ("b",), (), {})
        self.assertEqual(positional_call(g, (1,), "CALL_FAST")[:2], ("raise", TypeError))
        g.formals.defaults["b"] = 9
        for _ in range(2):
            self.assertEqual(positional_call(g, (1,), "CALL_FAST"), ("value", [1, 9]))

    def test_default_loop_allocates_nothing_and_keeps_no_reference(self):
        # 10^5 calls leaving the default out, after a warm-up run: the
        # default is passed by reference and held by nothing more after.
        token = 10 ** 30
        g = kw_function(("a",), ("b",), (), {"b": token}, rows=ret((O.FAST, 1)))
        nspec = spec(local=("i", "f"))
        rows = counting_loop([(O.FAST, 0), (O.CALL_FAST, (1, 1, 0, 0)), (O.POP, 1)])
        assert_loop_holds_nothing(self, lambda n: lib.Expression(
            code(at(rows, n), nspec), namespace(nspec, i=0, f=g)), token)
        self.assertNoLeak(lambda: positional_call(g, (1,), "CALL_FAST"), repeat=2000)
        self.assertNoLeak(lambda: positional_call(g, (), "CALL_VAR"), repeat=2000)

    def test_recursion_depth_is_the_full_calls(self):
        # down(n, k) recurses n deep leaving k to its default, or passing it:
        # both reach the same depth before the limit.
        def make_down(pass_k):
            top = namespace(spec(local=("down",)))
            args = [(O.FAST, 0), (O.CONST, 1), (O.OBJECT_OPERAND, (int(SUB) << 8) | 2)]
            if pass_k:
                args.append((O.FAST, 1))
            rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LE) | 0x20, 0, 0, "deeper")),
                    (O.FAST, 1), (O.RETURN, 1), (O.LABEL, "deeper"), *args,
                    (O.CALL_VAR, ("down", len(args) - 2, 0, 0)), (O.RETURN, 1)]
            down = lib.FunctionSpec("down", lib.FormalsSpec(("n",), None, ("k",)),
                                    code(rows, spec(local=("n", "k"), closure=("down",))))(
                                        {"k": "d"}, top)
            top.store("down", down)
            return lambda n: outcome(lambda: ccall(down, n, "d"))

        left_out, passed = make_down(False), make_down(True)
        limit = sys.getrecursionlimit()
        deepest = next(n for n in range(limit, 0, -1) if passed(n)[0] == "value")
        self.assertEqual(left_out(deepest), ("value", "d"))
        self.assertEqual(left_out(deepest + 1)[:2], ("raise", RecursionError))


# Caller frame of the calls by name: a local, then the global symbol g.
GLOBAL_CALLER = spec(local=("x",), glob=("g",))
G_SLOT = 1


def global_rows(op, args):
    """The rows calling the global g with the constants args through `op`:
    CALL_VAR of the name, CALL_FAST of its global slot, or VAR then CALL."""
    pushes = [(O.CONST, a) for a in args]
    if op == "CALL_VAR":
        return pushes + [(O.CALL_VAR, ("g", len(args), 0, 0))]
    if op == "CALL_FAST":
        return pushes + [(O.CALL_FAST, (G_SLOT, len(args), 0, 0))]
    return [(O.VAR, "g")] + pushes + [(O.CALL, len(args))]


def caller_namespace(mod, general):
    """A namespace of GLOBAL_CALLER under the module: made from its
    NamespaceSpec, as function code runs in, or (general) with a bindings dictionary too,
    which sends every name operand to the general lookup."""
    if general:
        return lib.Namespace(None, mod, ("x",), (), ("g",))
    return GLOBAL_CALLER.get_namespace(mod)


OPS_BY_NAME = ("CALL_VAR", "CALL_FAST", "VAR CALL")


class GlobalCallTest(LeakCheck, unittest.TestCase):
    """Calls of a module-level function found by name or through the global
    slot that holds the module's cell: the callee is read through the cell
    on every call, so a rebinding shows at the next call, and a compiled
    callee is entered through its cached frame. Each outcome must be the
    general lookup's."""

    def callees(self):
        add = kw_function(("a", "b"), rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        dflt = kw_function(("a",), ("b",), (), {"b": 10}, rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        return [("compiled", add), ("compiled with a default left out", dflt),
                ("builtin", max), ("python", lambda a, b=10: a * b), ("not callable", 5),
                ("compiled, wrong arity", kw_function(("a", "b", "c")))]

    def test_every_callee_and_rebinding_match_the_general_lookup(self):
        mod = lib.ModuleNamespace("m", {})
        for op in OPS_BY_NAME:
            for args in ((1, 2), (3,)):
                prog = code(ret(*global_rows(op, args)),
                            GLOBAL_CALLER)
                direct, general = caller_namespace(mod, False), caller_namespace(mod, True)
                # The same code over the same cell, the binding changed
                # between runs: unbound, each callee in turn, cleared.
                mod.clear("g")
                for label, callee in [("unbound", None)] + self.callees() + [("cleared", None)]:
                    if callee is None:
                        mod.clear("g")
                    else:
                        mod.store("g", callee)
                    want = outcome(lambda: drive(lib.Expression(prog, general)()))
                    with self.subTest(op, args=args, callee=label):
                        if label in ("unbound", "cleared"):
                            self.assertEqual(want, ("raise", NameError, "Empty reference: g"))
                        for _ in range(3):
                            got = outcome(lambda: drive(lib.Expression(prog, direct)()))
                            self.assertEqual(got, want)

    def test_code_run_in_the_module_namespace(self):
        # By name in a module namespace: the module's binding, else the
        # builtins; an empty binding hides the builtin. Each state twice,
        # against the module's own resolve of the name.
        add = kw_function(("a", "b"), rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        mod = lib.ModuleNamespace("m", {"g": max, "len": len})
        states = [("builtin", lambda: None), ("bound", lambda: mod.store("g", add)),
                  ("rebound", lambda: mod.store("g", min)), ("emptied", lambda: mod.clear("g")),
                  ("bound again", lambda: mod.store("g", add)),
                  ("a key that is not a str", lambda: mod.store(lib.symbol("h"), 0))]
        for op in ("CALL_VAR", "VAR CALL"):
            prog = code(ret(*global_rows(op, (1, 2))))
            for label, change in states:
                change()
                resolved = outcome(lambda: mod.resolve("g"))
                want = (outcome(lambda: resolved[1](1, 2)) if resolved[0] == "value"
                        else resolved)
                if want[0] == "value" and isinstance(resolved[1], lib.function):
                    want = outcome(lambda: drive(resolved[1](1, 2)))
                with self.subTest(op, state=label):
                    for _ in range(2):
                        self.assertEqual(outcome(lambda: drive(lib.Expression(prog, mod)())),
                                         want)

    def test_rebinding_inside_a_run(self):
        # g(1, 2), then a host call that rebinds g in the module, then g(1, 2)
        # again, in one run: the second call reaches the new function.
        mod = lib.ModuleNamespace("m", {})
        first = kw_function(("a", "b"), rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        second = kw_function(("a", "b"), rows=ret((O.FAST, 1), (O.FAST, 0), (O.BUILD_LIST, 2)))
        nspec = spec(local=("x",), glob=("g", "rebind"))
        mod.store("rebind", lambda: mod.store("g", second))
        for op in OPS_BY_NAME:
            call = global_rows(op, (1, 2))
            rows = ret(*call, (O.CALL_VAR, ("rebind", 0, 0, 0)), (O.POP, 1), *call,
                       (O.BUILD_LIST, 2))
            prog = code(rows, nspec)
            for _ in range(2):
                with self.subTest(op):
                    mod.store("g", first)
                    self.assertEqual(drive(lib.Expression(prog, nspec.get_namespace(mod))()),
                                     [3, [2, 1]])

    def test_closure_variable_by_name(self):
        # A closure symbol's slot holds the enclosing scope's cell: a store
        # there is seen by the next call.
        top = namespace(spec(local=("g",)))
        add = kw_function(("a", "b"), rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        top.store("g", add)
        inner = spec(local=("x",), closure=("g",))
        for op in ("CALL_VAR", "VAR CALL"):
            prog = code(ret(*global_rows(op, (4, 5))), inner)
            ns = inner.get_namespace(top)
            with self.subTest(op):
                self.assertEqual([drive(lib.Expression(prog, ns)()) for _ in range(2)], [9, 9])
                top.store("g", max)
                self.assertEqual(drive(lib.Expression(prog, ns)()), 5)
                top.store("g", add)

    def test_calls_by_name_allocate_nothing_and_keep_no_reference(self):
        mod = lib.ModuleNamespace("m", {})
        g = kw_function(("a",), ("b",), (), {"b": 1}, rows=ret((O.FAST, 0), (O.FAST, 1), ADD))
        mod.store("g", g)
        nspec = spec(local=("i",), glob=("g",))
        for op in OPS_BY_NAME:
            call = global_rows(op, ())[:-1]
            last = global_rows(op, (0,))[-1]
            rows = counting_loop([*call, (O.FAST, 0), last, (O.POP, 1)])

            def loop(n, rows=rows):
                ns = nspec.get_namespace(mod)
                ns.store("i", 0)
                return lib.Expression(code(at(rows, n), nspec), ns)

            with self.subTest(op):
                assert_loop_holds_nothing(self, loop, g)

    def test_a_callable_held_only_by_the_stack(self):
        # A function made right before CALL, held by nothing but the stack,
        # is entered by CALL and freed with its frame afterwards.
        body = code(ret((O.FAST, 0), (O.FAST, 1), ADD), spec(local=("a", "b")))
        fspec = lib.FunctionSpec("h", lib.FormalsSpec(("a", "b")), body)
        prog = code(ret((O.CONST, fspec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.CONST, 2),
                        (O.CONST, 3), (O.CALL, 2)), spec())
        self.assertEqual(drive(lib.Expression(prog, namespace())()), 5)
        self.assertNoLeak(lambda: drive(lib.Expression(prog, namespace())()), repeat=2000)


def loop_function(extra_locals=(), body=None, slot_rows=None):
    """loop(i, n): i when i >= n, else loop(i + 1, n) by TAIL_CALL_FAST from
    its own-name slot 2; `body` rows run before the test of each run."""
    local = ("i", "n", "loop") + tuple(extra_locals)
    rows = list(body or []) + [
        (O.CHECK_COMPARE_FAST, (int(LT), 0, 1, "done")), (O.FAST, 0), (O.CONST, 1), ADD,
        (O.FAST, 1), *(slot_rows or [(O.TAIL_CALL_FAST, (2, 2, 0, 0))]), (O.CONST, "after"),
        (O.RETURN, 1), (O.LABEL, "done"), (O.FAST, 0), (O.RETURN, 1)]
    return lib.FunctionSpec("loop", lib.FormalsSpec(("i", "n")),
                            code(rows, spec(local=local)))(None, namespace())


def ccall(fn, *args):
    """fn called from compiled code by CALL_FAST, as compiled callers call."""
    rows = [(O.CONST, a) for a in args] + [(O.CALL_FAST, (0, len(args), 0, 0))]
    return run(ret(*rows), CALLER, f=fn)


class SelfTailCallTest(LeakCheck, unittest.TestCase):
    """The self tail call done in the handler: the arguments rebound in
    place, the other locals emptied, everything else as the general path."""

    def test_runs_in_place_without_allocating(self):
        loop = loop_function()
        self.assertEqual(ccall(loop, 0, 10), 10)
        before = sys.getallocatedblocks()
        self.assertEqual(ccall(loop, 0, 300_000), 300_000)
        self.assertLess(sys.getallocatedblocks() - before, 20)

    def test_other_locals_are_emptied_between_runs(self):
        # Each run reads its local t before setting it: a value left by the
        # run before would be read instead of the unbound error.
        body = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.GE) | 0x20, 0, 1, "first")), (O.FAST, 3),
                (O.POP, 1),
                (O.LABEL, "first"), (O.CONST, "set"), (O.FAST_STORE, 3)]
        loop = loop_function(("t",), body)
        with self.assertRaises(Exception) as direct:
            ccall(loop, 1, 3)
        with self.assertRaises(type(direct.exception)) as tailed:
            ccall(loop, 0, 3)
        self.assertEqual(str(tailed.exception), str(direct.exception))

    def test_a_local_holding_the_function_is_emptied(self):
        # The function reaches itself through its local f, not its own name:
        # each run empties f like any local, so reading it before the store
        # fails in every run after the first, as in a direct call.
        top = namespace(spec(local=("g",)))
        rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.GE) | 0x20, 0, 1, "first")), (O.FAST, 2),
                (O.POP, 1), (O.LABEL, "first"), (O.VAR, "g"), (O.FAST_STORE, 2),
                (O.CHECK_COMPARE_FAST, (int(LT), 0, 1, "done")), (O.FAST, 0), (O.CONST, 1), ADD,
                (O.FAST, 1), (O.TAIL_CALL_FAST, (2, 2, 0, 0)), (O.RETURN, 1),
                (O.LABEL, "done"), (O.FAST, 0), (O.RETURN, 1)]
        loop = lib.FunctionSpec("loop", lib.FormalsSpec(("i", "n")),
                                code(rows, spec(local=("i", "n", "f"), closure=("g",))))(None, top)
        top.store("g", loop)
        direct = outcome(lambda: ccall(loop, 1, 3))
        self.assertEqual(direct[0], "raise")
        self.assertEqual(outcome(lambda: ccall(loop, 0, 3)), direct)

    def test_values_freed_by_the_rebinding_are_finalised(self):
        # Each run stores a fresh object in its local t; the next run's
        # rebinding frees it, so every object but the last one's is
        # finalised while the loop runs, and that one when it returns.
        deaths = []

        class Mortal:
            def __del__(self):
                deaths.append(1)

        body = [(O.CONST, Mortal), (O.CALL, 0), (O.FAST_STORE, 3)]
        loop = loop_function(("t",), body)
        self.assertEqual(ccall(loop, 0, 100), 100)
        self.assertEqual(len(deaths), 101)

    def test_refcounts_of_passed_values(self):
        token = object()
        local = ("i", "n", "keep", "loop")
        rows = [(O.CHECK_COMPARE_FAST, (int(LT), 0, 1, "done")), (O.FAST, 0), (O.CONST, 1), ADD,
                (O.FAST, 1), (O.FAST, 2), (O.TAIL_CALL_FAST, (3, 3, 0, 0)), (O.RETURN, 1),
                (O.LABEL, "done"), (O.FAST, 2), (O.RETURN, 1)]
        loop = lib.FunctionSpec("loop", lib.FormalsSpec(("i", "n", "keep")),
                                code(rows, spec(local=local)))(None, namespace())
        before = sys.getrefcount(token)
        self.assertIs(ccall(loop, 0, 1000, token), token)
        self.assertEqual(sys.getrefcount(token), before)

    def test_shapes_that_take_the_general_path(self):
        other = loop_function()
        cases = [
            # another function in the slot: a tail call of it
            ("another function", [(O.CONST, other), (O.FAST_STORE, 2)], None, 5),
            # a value left below the arguments
            ("value below the window", [], [(O.CONST, "below"), (O.FAST, 0), (O.CONST, 1), ADD,
                                            (O.FAST, 1), (O.TAIL_CALL_FAST, (2, 2, 0, 0))], 5),
        ]
        for name, body, slot_rows, expected in cases:
            with self.subTest(name):
                if slot_rows:
                    rows = [(O.CHECK_COMPARE_FAST, (int(LT), 0, 1, "done")), *slot_rows,
                            (O.RETURN, 1), (O.LABEL, "done"), (O.FAST, 0), (O.RETURN, 1)]
                    loop = lib.FunctionSpec("loop", lib.FormalsSpec(("i", "n")),
                                            code(rows, spec(local=("i", "n", "loop"))))(
                        None, namespace())
                else:
                    # from the second run on the slot holds the other function
                    loop = loop_function((), [(O.CHECK_COMPARE_FAST, (int(lib.Compare.GE) | 0x20,
                                                                      0, 1, "skip")), *body,
                                              (O.LABEL, "skip")])
                self.assertEqual(ccall(loop, 0, 5), expected)

    def test_wrong_arity_and_recursion_depth(self):
        # One argument for two formals: the general path raises the
        # binding's TypeError.
        loop = loop_function(slot_rows=[(O.POP, 1), (O.TAIL_CALL_FAST, (2, 1, 0, 0))])
        with self.assertRaises(TypeError):
            ccall(loop, 0, 5)
        # A million self tail calls stay at one frame's depth.
        limit = sys.getrecursionlimit()
        self.assertEqual(ccall(loop_function(), 0, 1_000_000), 1_000_000)
        self.assertEqual(sys.getrecursionlimit(), limit)

    def test_no_leak(self):
        loop = loop_function()
        self.assertNoLeak(lambda: ccall(loop, 0, 50), repeat=2000)



def method(rows, params):
    """A compiled method whose first formal is the receiver."""
    return lib.FunctionSpec("m", lib.FormalsSpec(tuple(params)),
                            code(rows, spec(local=tuple(params))))(None, namespace())


# Caller frame of the method calls: the receiver in fast slot 0.
RECEIVER = spec(local=("o", "x"))


def method_call(obj, name="get", args=(7,), op="CALL_FAST_ATTR"):
    """The call o.<name>(*args) made by CALL_FAST_ATTR (receiver in its fast
    slot) or by CALL_ATTR (receiver pushed below the arguments)."""
    rows = [(O.CONST, a) for a in args]
    if op == "CALL_ATTR":
        rows = [(O.FAST, 0)] + rows + [(O.CALL_ATTR, (name, len(args), 0, 0))]
    else:
        rows += [(O.CALL_FAST_ATTR, (0, name, len(args), 0))]
    prog = code(ret(*rows), RECEIVER)

    def call(receiver=obj):
        return outcome(lambda: drive(lib.Expression(prog, namespace(RECEIVER, o=receiver))()))

    return call


class MethodCallTest(LeakCheck, unittest.TestCase):
    """CALL_FAST_ATTR entering a compiled method's cached frame straight from
    its METHOD slot: the receiver first, no bound method, and never a stale
    answer once the instance or the class changes."""

    OP = "CALL_FAST_ATTR"

    def method_call(self, *args, **kwargs):
        return method_call(*args, op=self.OP, **kwargs)

    def make(self):
        get = method(ret((O.FAST, 1), (O.FAST_ATTR, (0, "k", 0, 0)), ADD), ("self", "x"))
        return lib.build_class("K", (), {"k": 1, "get": get}), get

    def test_receiver_is_passed_first(self):
        K, _ = self.make()
        k = K()
        call = self.method_call(k)
        for _ in range(3):
            self.assertEqual(call(), ("value", 8))

    def test_shadowing_mutation_and_class_assignment(self):
        K, get = self.make()
        a, b = K(), K()
        call = self.method_call(a)
        self.assertEqual(call(), ("value", 8))
        self.assertEqual(call(), ("value", 8))
        # an instance attribute of the same name is called as it is
        b.get = lambda x: ("own", x)
        self.assertEqual(call(b), ("value", ("own", 7)))
        self.assertEqual(call(a), ("value", 8))
        # the class changed after the slot was filled
        K.get = method(ret((O.FAST, 1), (O.CONST, 100), ADD), ("self", "x"))
        self.assertEqual(call(a), ("value", 107))
        K.k = 5
        K.get = get
        self.assertEqual(call(a), ("value", 12))
        # the receiver's class assigned
        L = lib.build_class("L", (), {"k": 0, "get": method(ret((O.FAST, 1)), ("self", "x"))})
        a.__class__ = L
        self.assertEqual(call(a), ("value", 7))
        # a property of the name on the class decides over the instance
        K.get = property(lambda self: (lambda x: ("prop", x)))
        self.assertEqual(call(K()), ("value", ("prop", 7)))

    def test_wrong_arity_and_missing_method(self):
        K, _ = self.make()
        k = K()
        expected = outcome(lambda: drive(k.get(1, 2)))
        self.assertEqual(expected[:2], ("raise", TypeError))
        two = self.method_call(k, args=(1, 2))
        self.assertEqual(two(), expected)
        self.assertEqual(two(), expected)
        missing = self.method_call(k, name="absent")()
        self.assertEqual(missing, ("raise", AttributeError, "'K' object has no attribute 'absent'"))

    def test_receiver_references_and_recursion_limit(self):
        K, _ = self.make()
        k = K()
        call = self.method_call(k)
        call()
        before = sys.getrefcount(k)
        for _ in range(100):
            call()
        self.assertEqual(sys.getrefcount(k), before)
        self.assertNoLeak(call, repeat=2000)
        # a method calling itself on its receiver without end
        if self.OP == "CALL_ATTR":
            again = [(O.FAST, 0), (O.FAST, 1), (O.CALL_ATTR, ("again", 1, 0, 0))]
        else:
            again = [(O.FAST, 1), (O.CALL_FAST_ATTR, (0, "again", 1, 0))]
        rec = method(ret(*again), ("self", "x"))
        R = lib.build_class("R", (), {"again": rec})
        self.assertEqual(self.method_call(R(), name="again")()[:2], ("raise", RecursionError))
        self.assertEqual(call(), ("value", 8))


class StackMethodCallTest(MethodCallTest):
    """The same calls made by CALL_ATTR, the receiver on the stack below the
    arguments."""

    OP = "CALL_ATTR"


if __name__ == "__main__":
    unittest.main()
