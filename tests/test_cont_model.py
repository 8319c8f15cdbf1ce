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
    ("seq", a, b)              a, then b for the value
    ("reset", e)               a reset around e
    ("shift", k, e)            a shift storing its continuation in k, then e
    ("call", k, e)             k's continuation, read first, applied to e
    ("take", k, e)             the same, k's slot emptied as it is read
    ("var", x) / ("ref", k)    a function's number or continuation parameter
    ("fn", params, body, args) a function applied to args; params are
                               (name, "num" or "k") pairs, and the body sees
                               only them
    ("keep", k, e)             k kept in the program's box, then e
    ("resume", i, e)           the box's k number i (modulo its length), taken
                               before e, applied to e; the identity once the
                               box has handed out RESUMES continuations, or
                               when it holds none

Names are slots of their frame's namespace, which every copy of the frame
shares: a shift that runs again in a copy stores into the same slot. The box
lets a k outlive its shift body and its reset: it may be called after the
reset ended, inside other resets and inside other invocations. Its limit
keeps a k that resumes itself from running for ever.
"""

import functools
import random
import unittest

from tests.qelasm import ADD, O, drive, expression, function, run, spec
from tests.support import LeakCheck


# ---------------------------------------------------------------------------
# The model

RESUMES = 3


class Box:
    """The continuations a program keeps, in the order it kept them."""

    def __init__(self):
        self.kept = []
        self.left = RESUMES

    def keep(self, k):
        self.kept.append(k)

    def pick(self, i):
        if not self.kept or not self.left:
            return lambda v: v
        self.left -= 1
        return self.kept[i % len(self.kept)]


# Steps after which the model gives a program up: a k read from a slot
# that a later run of its shift overwrote can resume itself for ever.
STEPS = 20000


class Unbound(Exception):
    pass


class TooLong(Exception):
    pass


def meaning(expr):
    """What a program whose top is a reset gives (the model): its value, or
    the error the evaluator reports for a read of an empty slot; None when
    it does not end within STEPS."""
    try:
        return Model().eval(expr, {}, lambda v: v)
    except Unbound as exc:
        return "NameError: Empty reference: %s" % exc
    except (TooLong, RecursionError):
        return None


class Model:
    """Continuation-passing evaluation. A continuation is a function from
    the value of its shift to the value of its reset, so calling one runs
    the rest of its reset and returns; a shift body runs under a reset of
    its own. `ns` is the namespace of the running frame."""

    def __init__(self):
        self.box = Box()
        self.steps = 0

    @staticmethod
    def load(ns, name, take=False):
        if name not in ns:
            raise Unbound(name)
        return ns.pop(name) if take else ns[name]

    def eval(self, e, ns, k):
        self.steps += 1
        if self.steps > STEPS:
            raise TooLong
        tag = e[0]
        if tag == "num":
            return k(e[1])
        if tag in ("var", "ref"):
            return k(self.load(ns, e[1]))
        if tag == "add":
            return self.eval(e[1], ns, lambda a: self.eval(e[2], ns, lambda b: k(a + b)))
        if tag == "seq":
            return self.eval(e[1], ns, lambda a: self.eval(e[2], ns, k))
        if tag == "reset":
            return k(self.eval(e[1], ns, lambda v: v))
        if tag == "shift":
            ns[e[1]] = k
            return self.eval(e[2], ns, lambda v: v)
        if tag in ("call", "take"):
            f = self.load(ns, e[1], tag == "take")
            return self.eval(e[2], ns, lambda v: k(f(v)))
        if tag == "keep":
            self.box.keep(self.load(ns, e[1]))
            return self.eval(e[2], ns, k)
        if tag == "resume":
            f = self.box.pick(e[1])
            return self.eval(e[2], ns, lambda v: k(f(v)))
        _, params, body, args = e
        names = [p for p, _ in params]
        return self.args(args, ns, [], lambda vals: self.eval(body, dict(zip(names, vals)), k))

    def args(self, args, ns, done, k):
        if len(done) == len(args):
            return k(done)
        return self.eval(args[len(done)], ns, lambda v: self.args(args, ns, done + [v], k))


def show(e):
    """The program in the language's own notation."""
    tag = e[0]
    if tag == "num":
        return str(e[1])
    if tag in ("var", "ref"):
        return e[1]
    if tag == "add":
        return "(+ %s %s)" % (show(e[1]), show(e[2]))
    if tag == "seq":
        return "(begin %s %s)" % (show(e[1]), show(e[2]))
    if tag in ("reset",):
        return "(reset %s)" % show(e[1])
    if tag in ("shift", "keep"):
        return "(%s %s %s)" % (tag, e[1], show(e[2]))
    if tag == "call":
        return "(%s %s)" % (e[1], show(e[2]))
    if tag == "take":
        return "(%s! %s)" % (e[1], show(e[2]))
    if tag == "resume":
        return "(resume %d %s)" % (e[1], show(e[2]))
    _, params, body, args = e
    return "((lambda (%s) %s)%s)" % (" ".join(p for p, _ in params), show(body),
                                     "".join(" " + show(a) for a in args))


# ---------------------------------------------------------------------------
# The compiler

def compile_program(expr, box):
    """Rows and namespace spec of a program, whose box is `box`. Every
    function becomes its own compiled function (its own frame); every name
    bound in a frame has a fast slot there; a call that is a function's
    whole body is a tail call."""
    names = _frame_names(expr)
    return [*_compile(expr, {n: i for i, n in enumerate(names)}, box), (O.RETURN, 1)], spec(local=names)


def _children(e):
    if e[0] == "fn":
        return [*e[3], e[2]]
    return [sub for sub in e[1:] if isinstance(sub, tuple)]


def _walk(e):
    yield e
    for sub in _children(e):
        yield from _walk(sub)


def _frame_names(e):
    """The names a frame's code binds: its shifts' ks outside nested
    function bodies."""
    names = []
    stack = [e]
    while stack:
        node = stack.pop()
        if node[0] == "shift" and node[1] not in names:
            names.append(node[1])
        stack.extend(reversed(node[3] if node[0] == "fn" else _children(node)))
    return names


def _compile(e, slots, box, tail=False):
    """Rows leaving the value of `e`; with `tail`, `e` is a function body and
    a call at its top is a tail call."""
    tag = e[0]
    sub = lambda x, s=slots: _compile(x, s, box)  # noqa: E731
    call_op = O.TAIL_CALL if tail else O.CALL
    if tag == "num":
        return [(O.CONST, e[1])]
    if tag in ("var", "ref"):
        return [(O.FAST, slots[e[1]])]
    if tag == "add":
        return [*sub(e[1]), *sub(e[2]), ADD]
    if tag == "seq":
        return [*sub(e[1]), (O.POP, 1), *sub(e[2])]
    if tag == "reset":
        return [(O.PUSH_PROMPT, 1), *sub(e[1]), (O.POP_PROMPT, None)]
    if tag == "shift":
        return [(O.PUSH_SHIFT, 1), (O.FAST_STORE, slots[e[1]]), *sub(e[2]), (O.POP_SHIFT, None)]
    if tag in ("call", "take"):
        return [(O.FAST_TAKE if tag == "take" else O.FAST, slots[e[1]]), *sub(e[2]), (call_op, 1)]
    if tag == "keep":
        return [(O.CONST, box.keep), (O.FAST, slots[e[1]]), (O.CALL, 1), (O.POP, 1), *sub(e[2])]
    if tag == "resume":
        return [(O.CONST, functools.partial(box.pick, e[1])), (O.CALL, 0), *sub(e[2]), (O.CALL, 1)]
    _, params, body, args = e
    names = [p for p, _ in params]
    locals_ = [n for n in _frame_names(body) if n not in names]
    fslots = {n: i for i, n in enumerate(names + locals_)}
    fn = function([*_compile(body, fslots, box, tail=True), (O.RETURN, 1)], params=names, local=locals_, name="fn")
    rows = [(O.CONST, fn)]
    for arg in args:
        rows += sub(arg)
    return [*rows, (call_op, len(args))]


def evaluate(expr):
    """What the evaluator gives: the value, or a description of what it
    raised."""
    rows, nspec = compile_program(expr, Box())
    try:
        return run(rows, nspec)
    except Exception as exc:  # the outcome is what is compared
        return "%s: %s" % (type(exc).__name__, exc)


def taking(expr):
    """The program with the last load of each k in its shift body made a
    take when that load is a call: the call then holds the only reference,
    and the evaluator may move the captured nodes instead of copying them."""
    last = {}
    for node in _walk(expr):
        if node[0] == "shift":
            loads = [n for n in _walk(node[2]) if n[0] in ("call", "ref", "keep") and n[1] == node[1]]
            if loads and loads[-1][0] == "call":
                last[id(loads[-1])] = True

    def rebuild(e):
        if e[0] == "fn":
            return ("fn", e[1], rebuild(e[2]), tuple(rebuild(a) for a in e[3]))
        parts = tuple(rebuild(x) if isinstance(x, tuple) else x for x in e)
        return ("take",) + parts[1:] if id(e) in last else parts
    return rebuild(expr)


# ---------------------------------------------------------------------------
# Random programs

class Generator:
    """Random well-scoped programs: a k is named only inside its shift body
    or through a function parameter it was passed to, and reaches further
    through the box; function bodies see only their parameters. Shift
    bodies call their k zero, one or two times (more through nesting), from
    the body itself (in place, then on a copy), from a reset inside it (a
    copy), or from a function given k; shifts sit in function frames called
    from the reset body, and inside the copies and in-place resumptions that
    other calls of k run."""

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
        choices = ["num", "add", "add", "seq", "reset", "shift", "shift", "shift", "fn", "resume"]
        if ks:
            choices += ["call", "call", "call", "keep"]
        if nums:
            choices.append("var")
        tag = rng.choice(choices)
        if tag == "num":
            return ("num", rng.randrange(1, 100))
        if tag == "var":
            return ("var", rng.choice(nums))
        if tag == "seq" and rng.random() < 0.5:
            # A shift with nothing under it on the stack.
            return ("seq", self.shift(depth - 1, nums, ks), self.expr(depth - 1, nums, ks))
        if tag in ("add", "seq"):
            return (tag, self.expr(depth - 1, nums, ks), self.expr(depth - 1, nums, ks))
        if tag == "reset":
            return ("reset", self.expr(depth - 1, nums, ks))
        if tag == "shift":
            return self.shift(depth, nums, ks)
        if tag == "call":
            return ("call", rng.choice(ks), self.expr(depth - 1, nums, ks))
        if tag == "keep":
            return ("keep", rng.choice(ks), self.expr(depth - 1, nums, ks))
        if tag == "resume":
            return ("resume", rng.randrange(4), self.expr(depth - 1, nums, ks))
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
    ("k called from a function, the shift in a called function",
     ("reset", fn((), ("shift", "k", add(fn([("p", "k")], add(call("p", N(3)), N(53)), ("ref", "k")),
                                         call("k", N(20)))))), 76),
    ("copied call inside an in-place call made from a function",
     ("reset", add(("shift", "k0", fn([("p", "k")], call("p", N(1000)), ("ref", "k0"))),
                   ("reset", add(("shift", "k1", add(call("k1", N(1)), call("k1", N(2)))), N(100))))), 1203),
    ("a shift inside a copy, with nothing under it",
     ("reset", ("seq", ("shift", "k0", add(call("k0", N(1)), call("k0", N(2)))),
                ("shift", "k1", add(call("k1", N(5)), N(10))))), 30),
    ("the same, its k kept and resumed after the reset",
     ("reset", add(("reset", ("seq", ("shift", "k0", add(call("k0", N(1)), call("k0", N(2)))),
                                     ("shift", "k1", ("keep", "k1", N(7))))), ("resume", 0, N(3)))), 17),
    ("in-place call of k over a shift made in the same copy",
     ("reset", fn((), ("seq", ("shift", "k0", ("reset", call("k0", N(1)))),
                       ("shift", "k1", add(("shift", "k2", call("k2", N(88))), call("k1", N(1))))))), 89),
    ("k passed to a function that calls it twice",
     ("reset", add(N(10), ("shift", "k", fn([("p", "k")], add(call("p", N(1)), call("p", N(2))), ("ref", "k"))))),
     23),
]


class ModelTest(unittest.TestCase):
    def test_fixed_programs(self):
        for name, expr, want in FIXED:
            for variant in (expr, taking(expr)):
                with self.subTest(name, program=show(variant)):
                    self.assertEqual(meaning(variant), want)
                    self.assertEqual(evaluate(variant), want)

    def test_random_programs_agree_with_the_model(self):
        rng = random.Random(20240611)
        gen = Generator(rng)
        compared = 0
        for i in range(500):
            expr = gen.program(rng.randrange(2, 8))
            if rng.random() < 0.5:
                expr = taking(expr)
            want = meaning(expr)
            if want is None:
                continue
            compared += 1
            self.assertEqual(evaluate(expr), want, "case %d: %s" % (i, show(expr)))
        self.assertGreater(compared, 450)


class MemoryTest(unittest.TestCase, LeakCheck):
    def test_fixed_programs_stay_flat(self):
        # Each program is compiled once and run many times, its box emptied
        # before every run.
        for name, expr, want in FIXED:
            for variant in (expr, taking(expr)):
                with self.subTest(name, program=show(variant)):
                    box = Box()
                    rows, nspec = compile_program(variant, box)
                    program = expression(rows, nspec)

                    def once():
                        box.__init__()
                        drive(program())
                    self.assertNoLeak(once, repeat=500)


if __name__ == "__main__":
    unittest.main()
