"""Every way of calling a compiled function binds its arguments alike.

A fixed-seed stream of random formals (pos, pos_only, kwd, kwd_only, star and
star-star groups, with and without defaults, some with the function's own
name among their locals) is called with random call shapes: positional
counts, keyword names including unknown and duplicate ones, star operands.
Each shape is made through every call opcode (and its tail form), as a
method call, through a bound method and an instance's `__call__`, as a self
tail call from the function's own frame, and from the host; each with a
fresh function, with one whose self binding is decided, and with one that
has a cached frame. Every spec is also called leaving its trailing
defaulted formals out. All must give the full binder's outcome (the value, or
the error's type and message), which `demand_call` of a fresh function
gives; where the host's rules coincide with the binder's, `inspect`'s
`Signature.bind` on the function's signature must accept and reject the same
calls and bind the same values.
"""

import inspect
import itertools
import random
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec

SEED = 20240613
SPECS = 260
SHAPES_PER_SPEC = 4

# Caller frame: the callee, a receiver whose class holds it as method "m",
# and a bound method or instance wrapping it.
CALLER = spec(local=("f", "o", "b"))
F_SLOT, O_SLOT, B_SLOT = 0, 1, 2
STAR_ARGS, STAR_KWARGS = 1, 2


class Recv:
    """Marks receivers: every receiver reads as "RECV" in an outcome."""

    recv = True


def normal(value):
    """The comparable form of a value returned by the test functions."""
    if isinstance(value, lib.function):
        return "SELF"
    if getattr(type(value), "recv", False):
        return "RECV"
    if isinstance(value, list):
        return [normal(v) for v in value]
    if isinstance(value, tuple):
        return tuple(normal(v) for v in value)
    if isinstance(value, dict):
        return {k: normal(v) for k, v in value.items()}
    return value


def outcome(thunk):
    try:
        return ("value", normal(thunk()))
    except Exception as exc:  # the outcome itself is compared
        return ("raise", type(exc), str(exc))


class RandomFormals:
    """One random FormalsSpec and the functions made from it."""

    def __init__(self, rng):
        pool = list("abcdeghijklmn") + ["x%d" % i for i in range(20)]
        rng.shuffle(pool)
        take = lambda k: tuple(pool.pop() for _ in range(k))  # noqa: E731
        # A few wide ones: more than 8 keywords and 16 window values take
        # the binder's and the call bodies' heap paths.
        wide = rng.random() < 0.06
        # Now and then a formal bears the function's own name, which it
        # then shadows: its slot keeps the argument.
        if rng.random() < 0.08:
            pool.append("f")
        self.pos = take(rng.choice((0, 0, 1, 2, 3)) + (rng.randint(0, 4) if wide else 0))
        self.pos_only = take(rng.choice((0, 0, 0, 0, 1, 2)))
        self.kwd = take(rng.choice((0, 1, 1, 2)) + (rng.randint(6, 12) if wide else 0))
        self.kwd_only = take(rng.choice((0, 0, 1, 2)) + (rng.randint(0, 6) if wide else 0))
        self.star = pool.pop() if rng.random() < 0.25 else None
        self.starstar = pool.pop() if rng.random() < 0.25 else None
        self.slots = (self.pos + self.pos_only + self.kwd + ((self.star,) if self.star else ())
                      + self.kwd_only + ((self.starstar,) if self.starstar else ()))
        grouped = self.pos + self.pos_only + self.kwd + self.kwd_only
        # Defaults for any formal, the pos and pos_only ones included: the
        # binder never gives those theirs.
        self.defaults = {n: "d:" + n for n in grouped if rng.random() < 0.45} or None
        self.shadowed = "f" in self.slots
        self.self_local = not self.shadowed and rng.random() < 0.5
        self.names = grouped + tuple(n for n in (self.star, self.starstar) if n)
        self.fspec = lib.FormalsSpec(self.pos, self.pos_only, self.kwd, self.kwd_only,
                                     self.star, self.starstar)
        self.code = self.body()

    def locals(self):
        return self.slots + (("f",) if self.self_local else ())

    def body(self, prologue=(), closure=()):
        """The function's code: after the prologue, the list of its formal
        slots, then its own-name slot when it has one."""
        reads = [(O.FAST, i) for i in range(len(self.locals()))]
        rows = list(prologue) + [(O.LABEL, "body"), *reads, (O.BUILD_LIST, len(reads)),
                                 (O.RETURN, 1)]
        return code(rows, spec(local=self.locals(), closure=closure, name="f"))

    def function(self, code_=None, parent=None):
        return lib.FunctionSpec("f", self.fspec, code_ or self.code)(
            self.defaults, parent if parent is not None else namespace())

    def valid(self):
        """A call every such function accepts: every grouped formal but the
        kwd_only ones by position, those by keyword."""
        pos = tuple("w%d" % i for i in range(len(self.pos) + len(self.pos_only) + len(self.kwd)))
        return pos, [(n, "w:" + n) for n in self.kwd_only]

    def shapes(self, rng, count):
        """The valid call, then calls near a valid one (a random part of the
        formals by position, most of the others by keyword, with a few
        faults mixed in) and calls of random names."""
        shapes = [self.valid()]
        by_position = self.pos + self.pos_only + self.kwd
        while len(shapes) < count:
            if rng.random() < 0.75:
                npos = rng.randint(0, len(by_position))
                # A formal with a default is left out more often.
                dflt = self.defaults or {}
                kw_names = [n for n in by_position[npos:] + self.kwd_only
                            if rng.random() < (0.5 if n in dflt else 0.9)]
                rng.shuffle(kw_names)
                if rng.random() < 0.15:
                    npos += 1
                faults = [["zz"], list(by_position[:npos]), [self.star, self.starstar],
                          list(self.pos_only)]
                for fault in faults:
                    fault = [n for n in fault if n]
                    if fault and rng.random() < 0.12:
                        kw_names.insert(rng.randrange(len(kw_names) + 1), rng.choice(fault))
            else:
                npos = rng.randint(0, len(by_position) + 2)
                candidates = list(self.names) + ["zz"]
                kw_names = rng.sample(candidates, rng.randint(0, min(4 + len(candidates) // 3,
                                                                       len(candidates))))
            if kw_names and rng.random() < 0.1:
                kw_names.insert(rng.randrange(len(kw_names) + 1), rng.choice(kw_names))
            seen = set()
            kw = []
            for n in kw_names:
                kw.append((n, ("k2:" if n in seen else "k:") + n))
                seen.add(n)
            shapes.append((tuple("p%d" % i for i in range(npos)), kw))
        shapes.append(self.defaults_left_out())
        return shapes

    def defaults_left_out(self):
        """The call that gives the formals before the trailing run of kwd
        formals with defaults by position and leaves that run out, passing
        only the kwd_only formals without a default, by keyword: with all
        of those defaulted, a positional call that the defaults complete."""
        dflt = self.defaults or {}
        kwd = list(self.kwd)
        while kwd and kwd[-1] in dflt:
            kwd.pop()
        npos = len(self.pos) + len(self.pos_only) + len(kwd)
        kw = [(n, "w:" + n) for n in self.kwd_only if n not in dflt]
        return tuple("p%d" % i for i in range(npos)), kw


def is_dup(kw):
    return len({n for n, _ in kw}) != len(kw)


# ---------------------------------------------------------------------------
# Calls through the host

def reference(formals, pos, kw, receiver=None):
    """The full binder's outcome: a fresh function called by demand_call."""
    args = ((receiver,) if receiver is not None else ()) + pos
    return outcome(lambda: lib.demand_call(formals.function(), *args, **dict(kw)))


def host_call(fn, pos, kw):
    return drive(fn(*pos, **dict(kw)))


# ---------------------------------------------------------------------------
# Calls from compiled code

def names_rows(kw):
    return [(O.CONST, v) for _, v in kw], tuple(n for n, _ in kw)


def plain_rows(op, pos, kw, tail, slot=F_SLOT):
    """The rows of a call through `op` of the callee: for CALL and CALL_FAST
    the one in fast slot `slot`, for CALL_VAR the variable f."""
    kw_rows, names = names_rows(kw)
    args = [(O.CONST, v) for v in pos] + kw_rows
    n = len(pos)
    t = "TAIL_" if tail else ""
    if op == "CALL":
        if kw:
            return [(O.FAST, slot), *args, (O.CONST, names), (O[t + "CALL_NAMES"], n)]
        return [(O.FAST, slot), *args, (O[t + "CALL"], n)]
    if op == "CALL_VAR":
        if kw:
            return [*args, (O[t + "CALL_VAR_NAMES"], ("f", names, n))]
        return [*args, (O[t + "CALL_VAR"], ("f", n))]
    if op == "CALL_FAST":
        if kw:
            return [*args, (O[t + "CALL_FAST_NAMES"], (slot, names, n))]
        return [*args, (O[t + "CALL_FAST"], (slot, n))]
    raise AssertionError(op)


def star_operands(pos, kw, rng):
    """The star operand and its rows: the positional iterable (a tuple or a
    list) and the keyword mapping, each left out when empty at random."""
    opa, rows = 0, []
    if pos or rng.random() < 0.5:
        opa |= STAR_ARGS
        rows.append((O.CONST, pos if rng.random() < 0.7 else list(pos)))
    if kw or rng.random() < 0.5:
        opa |= STAR_KWARGS
        rows.append((O.CONST, dict(kw)))
    return opa, rows


def star_rows(op, pos, kw, tail, rng):
    opa, rows = star_operands(pos, kw, rng)
    t = "TAIL_" if tail else ""
    if op == "CALL_STAR":
        return [(O.FAST, F_SLOT), *rows, (O[t + "CALL_STAR"], opa)]
    if op == "CALL_VAR_STAR":
        return [*rows, (O[t + "CALL_VAR_STAR"], ("f", opa))]
    if op == "CALL_FAST_STAR":
        return [*rows, (O[t + "CALL_FAST_STAR"], (F_SLOT, opa))]
    raise AssertionError(op)


def attr_rows(op, pos, kw, tail, rng):
    """The rows of the method call o.m(*pos, **kw) through `op`."""
    kw_rows, names = names_rows(kw)
    args = [(O.CONST, v) for v in pos] + kw_rows
    n = len(pos)
    t = "TAIL_" if tail else ""
    if op == "CALL_ATTR":
        if kw:
            return [(O.FAST, O_SLOT), *args, (O[t + "CALL_ATTR_NAMES"], ("m", names, n))]
        return [(O.FAST, O_SLOT), *args, (O[t + "CALL_ATTR"], ("m", n))]
    if op == "CALL_VAR_ATTR":
        if kw:
            return [*args, (O[t + "CALL_VAR_ATTR_NAMES"], ("o", "m", names, n))]
        return [*args, (O[t + "CALL_VAR_ATTR"], ("o", "m", n))]
    if op == "CALL_FAST_ATTR":
        if kw:
            return [*args, (O[t + "CALL_FAST_ATTR_NAMES"], (O_SLOT, "m", names, n))]
        return [*args, (O[t + "CALL_FAST_ATTR"], (O_SLOT, "m", n))]
    opa, rows = star_operands(pos, kw, rng)
    if op == "CALL_ATTR_STAR":
        return [(O.FAST, O_SLOT), *rows, (O[t + "CALL_ATTR_STAR"], ("m", opa))]
    if op == "CALL_VAR_ATTR_STAR":
        return [*rows, (O[t + "CALL_VAR_ATTR_STAR"], ("o", "m", opa))]
    if op == "CALL_FAST_ATTR_STAR":
        return [*rows, (O[t + "CALL_FAST_ATTR_STAR"], (O_SLOT, "m", opa))]
    raise AssertionError(op)


def run_caller(prog, f=None, o=None, b=None):
    return drive(lib.Expression(prog, namespace(CALLER, f=f, o=o, b=b))())


def warm_up(formals, fn, compiled):
    """Decides the function's self binding by a valid host call or, with
    compiled, also leaves it a cached frame by a valid compiled call."""
    pos, kw = formals.valid()
    if compiled:
        run_caller(code(plain_rows("CALL_FAST", pos, kw, False) + [(O.RETURN, 1)], CALLER), f=fn)
    else:
        host_call(fn, pos, kw)


STATES = ("fresh", "decided", "cached")


def prepared(formals, state, code_=None, parent=None):
    fn = formals.function(code_, parent)
    if state != "fresh":
        warm_up(formals, fn, state == "cached")
    return fn


# ---------------------------------------------------------------------------
# The host's signatures, where their rules are the binder's

def signature_rules_coincide(formals, pos, kw, sig_params):
    """Whether inspect's binding rules for the signature are the binder's
    for this call: not when a pos_only group follows a pos one (the
    signature shows it positional-or-keyword), nor when a keyword names a
    positional-only parameter left unfilled (inspect then does not report
    it missing)."""
    if formals.pos and formals.pos_only:
        return False
    if is_dup(kw):
        return False
    kinds = {p.name: p.kind for p in sig_params}
    filled = {p.name for p in sig_params[:len(pos)]}
    return not any(kinds.get(n) == inspect.Parameter.POSITIONAL_ONLY and n not in filled
                   for n, _ in kw)


def signature_outcome(sig, pos, kw, slot_names):
    """Accept or reject, and on accept the values in slot order."""
    try:
        bound = sig.bind(*pos, **dict(kw))
    except TypeError:
        return "raise"
    bound.apply_defaults()
    return [bound.arguments.get(n, "<not a parameter>") for n in slot_names]


class BindingAgreementTest(unittest.TestCase):
    maxDiff = None

    def check(self, label, got, expected):
        if got != expected:
            self.failures.append((label, got, expected))

    def test_random_calls_agree(self):
        rng = random.Random(SEED)
        self.failures = []
        counts = {"calls": 0, "values": 0, "signature": 0}
        for index in range(SPECS):
            formals = RandomFormals(rng)
            for pos, kw in formals.shapes(rng, SHAPES_PER_SPEC):
                self.one_shape(formals, index, pos, kw, rng, counts)
        if self.failures:
            paths = {}
            for where, _, _ in self.failures:
                path = " ".join(str(part) for part in where[1:])
                paths[path] = paths.get(path, 0) + 1
            self.fail("%d disagreements; by path: %s\nfirst ones:\n%s" % (
                len(self.failures), paths,
                "\n".join("%r\n  got      %r\n  expected %r" % f for f in self.failures[:5])))
        # The stream reaches both outcomes and the signature comparison.
        self.assertGreater(counts["values"], counts["calls"] // 10)
        self.assertGreater(counts["signature"], SPECS)

    def one_shape(self, formals, index, pos, kw, rng, counts):
        dup = is_dup(kw)
        label = (index, formals.fspec.pos, formals.fspec.pos_only, formals.fspec.kwd,
                 formals.fspec.kwd_only, formals.star, formals.starstar, formals.defaults,
                 formals.self_local, formals.shadowed, pos, kw)
        # A call with one keyword twice exists only in compiled code; its
        # full binding is that of a fresh function's call.
        if dup:
            expected = outcome(lambda: run_caller(
                code(plain_rows("CALL", pos, kw, False) + [(O.RETURN, 1)], CALLER),
                f=formals.function()))
            expected_method = outcome(lambda: run_caller(
                code(attr_rows("CALL_ATTR", pos, kw, False, rng) + [(O.RETURN, 1)], CALLER),
                o=lib.build_class("K", (Recv,), {"m": formals.function()})()))
        else:
            expected = reference(formals, pos, kw)
            expected_method = reference(formals, pos, kw, Recv())
        counts["calls"] += 1
        counts["values"] += expected[0] == "value"

        # Compiled calls of the function itself, through a bound method and
        # through an instance's __call__, as method calls.
        progs = []
        for tail in (False, True):
            for op in ("CALL", "CALL_VAR", "CALL_FAST"):
                progs.append(("f", op, tail, plain_rows(op, pos, kw, tail)))
            for target in ("bound", "instance"):
                progs.append((target, "CALL_FAST " + target, tail,
                              plain_rows("CALL_FAST", pos, kw, tail, B_SLOT)))
            for op in ("CALL_ATTR", "CALL_VAR_ATTR", "CALL_FAST_ATTR"):
                progs.append(("o", op, tail, attr_rows(op, pos, kw, tail, rng)))
            if not dup:
                for op in ("CALL_STAR", "CALL_VAR_STAR", "CALL_FAST_STAR"):
                    progs.append(("f", op, tail, star_rows(op, pos, kw, tail, rng)))
                for op in ("CALL_ATTR_STAR", "CALL_VAR_ATTR_STAR", "CALL_FAST_ATTR_STAR"):
                    progs.append(("o", op, tail, attr_rows(op, pos, kw, tail, rng)))
        for target, op, tail, rows in progs:
            prog = code(rows + [(O.RETURN, 1)], CALLER)
            want = expected if target == "f" else expected_method
            for state in STATES:
                fn = prepared(formals, state)
                obj = b = None
                if target == "o":
                    obj = lib.build_class("K", (Recv,), {"m": fn})()
                elif target == "instance":
                    b = lib.build_class("C", (Recv,), {"__call__": fn})()
                elif target == "bound":
                    b = fn.__get__(Recv())
                for attempt in range(2 if state == "cached" else 1):
                    got = outcome(lambda: run_caller(prog, f=fn, o=obj, b=b))
                    self.check((label, op, tail, state, attempt), got, want)

        # The function calling itself in tail position from its own frame,
        # entered by a valid call (not when a formal shadows its name).
        for op in ("CALL_FAST", "CALL_VAR", "CALL_STAR") if not formals.shadowed else ():
            if op == "CALL_FAST" and not formals.self_local:
                continue
            if op == "CALL_STAR" and dup:
                continue
            if op == "CALL_FAST":  # from the own-name slot, after the formals
                shape_rows = plain_rows(op, pos, kw, True, len(formals.slots))
            elif op == "CALL_VAR":
                shape_rows = plain_rows(op, pos, kw, True)
            else:
                opa, operand_rows = star_operands(pos, kw, rng)
                shape_rows = [(O.VAR, "f"), *operand_rows, (O.TAIL_CALL_STAR, opa)]
            prologue = [(O.CALL_VAR, ("armed", 0)), (O.JUMP_FALSE, "body"), *shape_rows,
                        (O.RETURN, 1)]
            tail_code = formals.body(prologue, ("armed",) if formals.self_local else ("armed", "f"))
            vpos, vkw = formals.valid()
            entry = code(plain_rows("CALL_FAST", vpos, vkw, False) + [(O.RETURN, 1)], CALLER)
            for state in STATES:
                parent = namespace(spec(local=("f", "armed")))
                fn = prepared(formals, "fresh", tail_code, parent)
                parent.store("f", fn)
                if state != "fresh":
                    parent.store("armed", itertools.repeat(False).__next__)
                    warm_up(formals, fn, state == "cached")
                for attempt in range(2 if state == "cached" else 1):
                    parent.store("armed", itertools.chain([True], itertools.repeat(False)).__next__)
                    got = outcome(lambda: run_caller(entry, f=fn))
                    self.check((label, "self tail", op, state, attempt), got, expected)

        # From the host, and by demand_call of a function that is no longer
        # fresh.
        if not dup:
            for state in STATES:
                fn = prepared(formals, state)
                self.check((label, "host", state), outcome(lambda: host_call(fn, pos, kw)),
                           expected)
                fn = prepared(formals, state)
                self.check((label, "demand", state),
                           outcome(lambda: lib.demand_call(fn, *pos, **dict(kw))), expected)

        # The signatures, where inspect's rules are the binder's.
        fn = formals.function()
        sig = inspect.signature(fn)
        params = list(sig.parameters.values())
        if signature_rules_coincide(formals, pos, kw, params):
            counts["signature"] += 1
            want = "raise" if expected[0] == "raise" else expected[1][:len(formals.slots)]
            self.check((label, "signature"), signature_outcome(sig, pos, kw, formals.slots), want)
        if params and params[0].kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                         inspect.Parameter.POSITIONAL_ONLY,
                                         inspect.Parameter.VAR_POSITIONAL):
            try:
                bound_sig = inspect.signature(fn.__get__(Recv()))
            except ValueError as exc:
                self.check((label, "bound signature"), repr(exc), "a signature")
                return
            first = params[0]
            # A keyword naming the receiver's own parameter is refused by
            # the binder but not by inspect, which no longer sees it.
            if (signature_rules_coincide(formals, ("RECV",) + pos, kw, params)
                    and not any(n == first.name for n, _ in kw)):
                want = ("raise" if expected_method[0] == "raise"
                        else expected_method[1][:len(formals.slots)])
                got = bound_signature_outcome(bound_sig, first, pos, kw, formals.slots)
                self.check((label, "bound signature"), got, want)


def bound_signature_outcome(sig, first, pos, kw, slot_names):
    """As signature_outcome for a bound method's signature, with the
    receiver put where the method call puts it: in the first parameter, or
    in front of the positionals a first *args receives."""
    try:
        bound = sig.bind(*pos, **dict(kw))
    except TypeError:
        return "raise"
    bound.apply_defaults()
    values = dict(bound.arguments)
    if first.kind == inspect.Parameter.VAR_POSITIONAL:
        values[first.name] = ("RECV",) + values.get(first.name, ())
    else:
        values[first.name] = "RECV"
    return [values.get(n, "<not a parameter>") for n in slot_names]


if __name__ == "__main__":
    unittest.main()
