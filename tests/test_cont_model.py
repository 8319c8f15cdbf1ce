"""Shift and reset against a reference model.

A tiny expression language (numbers, +, reset, shift binding a named k,
calls of k, and calls of small functions, so that frames sit between a
shift and its reset) has two meanings here: a model written in
continuation-passing style, and a compiler to instruction rows that the
evaluator runs. Fixed programs and a few hundred random ones (a fixed seed)
must give the same value both ways.

Expressions are tuples:
    ("num", n)                 a number
    ("add", a, b)              a + b, a first
    ("reset", e)               a reset around e
    ("shift", k, e)            a shift binding k in e
    ("call", k, e)             k applied to the value of e
    ("var", x) / ("ref", k)    a function's number or continuation parameter
    ("fn", params, body, args) a function applied to args; params are
                               (name, "num" or "k") pairs, and the body sees
                               only them
"""

import random
import unittest

from tests.qelasm import ADD, O, function, run, spec


# ---------------------------------------------------------------------------
# The model

def meaning(expr):
    """The value of a program whose top is a reset (the model)."""
    return _eval(expr, {}, lambda v: v)


def _eval(e, env, k):
    tag = e[0]
    if tag == "num":
        return k(e[1])
    if tag in ("var", "ref"):
        return k(env[e[1]])
    if tag == "add":
        return _eval(e[1], env, lambda a: _eval(e[2], env, lambda b: k(a + b)))
    if tag == "reset":
        return k(_eval(e[1], env, lambda v: v))
    if tag == "shift":
        # The continuation up to the reset becomes k; the body runs under a
        # reset of its own, and its value is the value of the whole reset.
        return _eval(e[2], {**env, e[1]: k}, lambda v: v)
    if tag == "call":
        return _eval(e[2], env, lambda v: k(env[e[1]](v)))
    if tag == "fn":
        _, params, body, args = e
        return _eval_args(args, env, [], lambda vals: _eval(body, dict(zip((p for p, _ in params), vals)), k))
    raise ValueError(tag)


def _eval_args(args, env, done, k):
    if len(done) == len(args):
        return k(done)
    return _eval(args[len(done)], env, lambda v: _eval_args(args, env, done + [v], k))


def show(e):
    """The program in the language's own notation."""
    tag = e[0]
    if tag == "num":
        return str(e[1])
    if tag in ("var", "ref"):
        return e[1]
    if tag == "add":
        return "(+ %s %s)" % (show(e[1]), show(e[2]))
    if tag == "reset":
        return "(reset %s)" % show(e[1])
    if tag == "shift":
        return "(shift %s %s)" % (e[1], show(e[2]))
    if tag == "call":
        return "(%s %s)" % (e[1], show(e[2]))
    _, params, body, args = e
    return "((lambda (%s) %s)%s)" % (" ".join(p for p, _ in params), show(body),
                                     "".join(" " + show(a) for a in args))


# ---------------------------------------------------------------------------
# The compiler

def compile_program(expr, take=False):
    """Rows and namespace spec of a program. Every function becomes its own
    compiled function (its own frame); every name bound in a frame has a fast
    slot there. With `take`, the last load of a k in a shift body that holds
    no further shift takes k out of its slot (the call then holds the only
    reference), which nothing can run again before the shift stores k anew."""
    names = _frame_names(expr)
    rows = _compile(expr, {n: i for i, n in enumerate(names)}, _takes(expr) if take else set())
    return [*rows, (O.RETURN, 1)], spec(local=names)


def _frame_names(e, names=None):
    names = [] if names is None else names
    tag = e[0]
    if tag == "shift" and e[1] not in names:
        names.append(e[1])
    if tag == "fn":
        for arg in e[3]:
            _frame_names(arg, names)
        return names
    for sub in e[1:]:
        if isinstance(sub, tuple):
            _frame_names(sub, names)
    return names


def _children(e):
    if e[0] == "fn":
        return [*e[3], e[2]]
    return [sub for sub in e[1:] if isinstance(sub, tuple)]


def _walk(e):
    yield e
    for sub in _children(e):
        yield from _walk(sub)


def _takes(expr):
    """The call nodes (by identity) that take their k: the last load of k in
    its shift body, when the body holds no shift and that load is a call."""
    takes = set()
    for node in _walk(expr):
        if node[0] != "shift" or any(sub[0] == "shift" for sub in _walk(node[2])):
            continue
        loads = [sub for sub in _walk(node[2]) if sub[0] in ("call", "ref") and sub[1] == node[1]]
        if loads and loads[-1][0] == "call":
            takes.add(id(loads[-1]))
    return takes


def _compile(e, slots, takes):
    tag = e[0]
    if tag == "num":
        return [(O.CONST, e[1])]
    if tag in ("var", "ref"):
        return [(O.FAST, slots[e[1]])]
    if tag == "add":
        return [*_compile(e[1], slots, takes), *_compile(e[2], slots, takes), ADD]
    if tag == "reset":
        return [(O.PUSH_PROMPT, 1), *_compile(e[1], slots, takes), (O.POP_PROMPT, None)]
    if tag == "shift":
        return [(O.PUSH_SHIFT, 1), (O.FAST_STORE, slots[e[1]]), *_compile(e[2], slots, takes), (O.POP_SHIFT, None)]
    if tag == "call":
        load = O.FAST_TAKE if id(e) in takes else O.FAST
        return [(load, slots[e[1]]), *_compile(e[2], slots, takes), (O.CALL, 1)]
    _, params, body, args = e
    names = [p for p, _ in params]
    locals_ = [n for n in _frame_names(body) if n not in names]
    fslots = {n: i for i, n in enumerate(names + locals_)}
    fn = function([*_compile(body, fslots, takes), (O.RETURN, 1)], params=names, local=locals_, name="fn")
    rows = [(O.CONST, fn)]
    for arg in args:
        rows += _compile(arg, slots, takes)
    return [*rows, (O.CALL, len(args))]


def evaluate(expr, take=False):
    """The value the evaluator gives, or a description of what it raised."""
    rows, nspec = compile_program(expr, take)
    try:
        return run(rows, nspec)
    except Exception as exc:  # the outcome is what is compared
        return "%s: %s" % (type(exc).__name__, exc)


# ---------------------------------------------------------------------------
# Random programs

class Generator:
    """Random well-scoped programs: a k is called only inside its shift body
    or through a function parameter it was passed to; function bodies see
    only their parameters. Shift bodies call their k zero, one or two times
    (more through nesting), from the body itself, from a reset inside it
    (a copy), or from a function given k."""

    def __init__(self, rng):
        self.rng = rng
        self.count = 0

    def fresh(self, prefix):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def program(self, depth):
        return ("reset", self.expr(depth, [], []))

    def expr(self, depth, nums, ks):
        rng = self.rng
        if depth <= 0:
            return ("var", rng.choice(nums)) if nums and rng.random() < 0.3 else ("num", rng.randrange(1, 100))
        choices = ["num", "add", "add", "reset", "shift", "shift", "shift", "fn"]
        if ks:
            choices += ["call", "call", "call"]
        if nums:
            choices.append("var")
        tag = rng.choice(choices)
        if tag == "num":
            return ("num", rng.randrange(1, 100))
        if tag == "var":
            return ("var", rng.choice(nums))
        if tag == "add":
            return ("add", self.expr(depth - 1, nums, ks), self.expr(depth - 1, nums, ks))
        if tag == "reset":
            return ("reset", self.expr(depth - 1, nums, ks))
        if tag == "shift":
            return self.shift(depth, nums, ks)
        if tag == "call":
            return ("call", rng.choice(ks), self.expr(depth - 1, nums, ks))
        return self.fn(depth, nums, ks)

    def shift(self, depth, nums, ks):
        k = self.fresh("k")
        inner = ks + [k]
        shape = self.rng.choice(["none", "one", "two", "two", "nested reset", "function", "free"])
        d = depth - 1
        call = lambda: ("call", k, self.expr(d - 1, nums, inner))  # noqa: E731
        if shape == "none":
            body = self.expr(d, nums, ks)
        elif shape == "one":
            body = ("add", call(), self.expr(d - 1, nums, inner))
        elif shape == "two":
            body = ("add", call(), call())
        elif shape == "nested reset":
            body = ("add", ("reset", ("add", call(), self.expr(d - 1, nums, inner))), call())
        elif shape == "function":
            p = self.fresh("p")
            fbody = ("add", ("call", p, ("num", self.rng.randrange(1, 100))),
                     self.expr(d - 1, [], [p]))
            body = ("add", ("fn", ((p, "k"),), fbody, (("ref", k),)), call())
        else:
            body = self.expr(d, nums, inner)
        return ("shift", k, body)

    def fn(self, depth, nums, ks):
        params, args = [], []
        for _ in range(self.rng.randrange(0, 3)):
            if ks and self.rng.random() < 0.4:
                p = self.fresh("p")
                params.append((p, "k"))
                args.append(("ref", self.rng.choice(ks)))
            else:
                p = self.fresh("x")
                params.append((p, "num"))
                args.append(self.expr(depth - 2, nums, ks))
        body = self.expr(depth - 1, [p for p, t in params if t == "num"], [p for p, t in params if t == "k"])
        return ("fn", tuple(params), body, tuple(args))


def N(n):
    return ("num", n)


def add(a, b):
    return ("add", a, b)


def call(k, e):
    return ("call", k, e)


def fn(params, body, *args):
    return ("fn", tuple(params), body, tuple(args))


FIXED = [
    ("shift inside a shift body",
     ("reset", ("shift", "k0", ("shift", "k1", add(call("k1", N(1)), N(1000))))), 1001),
    ("shift inside a shift body, a frame between",
     ("reset", ("shift", "k0", fn((), ("shift", "k1", add(call("k1", N(1)), N(1000)))))), 1001),
    ("copied call inside an in-place call",
     ("reset", add(("shift", "k0", call("k0", N(1000))),
                   ("reset", add(("shift", "k1", add(call("k1", N(1)), call("k1", N(2)))), N(100))))), 1203),
    ("shift inside a copy under two resets",
     ("reset", ("reset", add(("shift", "k0", add(call("k0", N(1)), call("k0", N(2)))),
                             ("shift", "k1", N(340))))), 680),
    ("the same without the outer reset",
     ("reset", add(("shift", "k0", add(call("k0", N(1)), call("k0", N(2)))), ("shift", "k1", N(340)))), 680),
    ("k passed to a function that calls it twice",
     ("reset", add(N(10), ("shift", "k", fn([("p", "k")], add(call("p", N(1)), call("p", N(2))), ("ref", "k"))))),
     23),
]


class ModelTest(unittest.TestCase):
    def test_fixed_programs(self):
        for name, expr, want in FIXED:
            for take in (False, True):
                with self.subTest(name, take=take):
                    self.assertEqual(meaning(expr), want)
                    self.assertEqual(evaluate(expr, take), want, show(expr))

    def test_random_programs_agree_with_the_model(self):
        rng = random.Random(20240611)
        gen = Generator(rng)
        for i in range(400):
            expr = gen.program(rng.randrange(2, 6))
            take = rng.random() < 0.5
            want = meaning(expr)
            got = evaluate(expr, take)
            self.assertEqual(got, want, "case %d%s: %s" % (i, " (taking k)" if take else "", show(expr)))


if __name__ == "__main__":
    unittest.main()
