"""Differential fuzzing of compiled programs against CPython.

Small random programs in the subset bench/pycomp.py compiles (classes with
properties, super() chains and special methods; str comparisons; float and
int arithmetic with edge values; slices; closures; handlers reading the
exception's arguments; generators consumed by host builtins; builtin calls)
are compiled in every form (simple and fused rows, cache slots on and off,
plain and wrapped layouts) and main() is run twice per form, some programs
changing their classes between the runs. Each run must give what CPython
gives for the same source: the same value printed the same, or the same
exception type and message. A mismatch prints the program.

Run: python tests/fuzz_programs.py --seed 1 --count 200 [--keep DIR]
Not a unittest module: ctest does not run it.
"""

import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
sys.path.append(os.path.dirname(HERE))

import qelvani.lib as lib  # noqa: E402
import pycomp  # noqa: E402

FORMS = [(simple, cache, wrap) for wrap in (False, True) for simple in (True, False)
         for cache in (True, False)]

INTS = ["0", "1", "-1", "7", "-13", "255", "2**53+1", "-(2**63)", "10**30", "3"]
FLOATS = ["0.0", "-0.0", "1.5", "-2.25", "float('nan')", "float('inf')", "-float('inf')",
          "1e308", "2.0**53", "0.1", "3.0"]
STRS = ['""', '"a"', '"ab"', '"b"', '"abc"', '"\\xe9"', '"\\u4e2d"', '"a"*20', '"Ab"', '"aa"',
        '"\\U0001f600"']
SEQS = ["[1, 2, 3, 4, 5, 6, 7]", "(10, 20, 30, 40)", '"abcdefgh"', "[]", "()", '""',
        "list(range(12))", "[0.5, -0.0, 2]", "tuple(range(9))"]
BOUNDS = ["None", "0", "1", "-1", "2", "-3", "100", "-100", "i", "i - 3", "-i", "n // 2", "10**30",
          "-(10**30)", "True", "1.0"]
STEPS = ["None", "1", "2", "-1", "-2", "3", "0", "i - 1"]
ARITH = ["+", "-", "*", "/", "//", "%", "**"]
CMPS = ["<", "<=", ">", ">=", "==", "!="]


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.n = 0
        self.defs = []
        self.mutations = []
        self.wrap_only = False

    def pick(self, seq):
        return self.r.choice(seq)

    def num(self):
        return self.pick(INTS + FLOATS)

    def fresh(self, base):
        self.n += 1
        return "%s%d" % (base, self.n)

    # Each fragment is a list of lines of main's body that append to `out`.

    def frag_arith(self):
        a, b = self.num(), self.num()
        op = self.pick(ARITH)
        if op == "**":
            b = self.pick(["2", "-1", "0.5", "0", "3", "-0.0"])
        k = self.r.randint(2, 6)
        return ["a = %s" % a, "b = %s" % b,
                "out.append(a %s b)" % op,
                "acc = a",
                "for i in range(%d):" % k,
                "    acc = acc * b + i",
                "    acc -= a",
                "out.append(acc)",
                "out.append((a %s b, b %s a, -a, abs(b)))" % (self.pick(CMPS), self.pick(CMPS))]

    def frag_float_loop(self):
        a = self.pick(FLOATS)
        b = self.pick(FLOATS + ["2", "-3", "2**53+1", "0"])
        op1, op2 = self.pick(["+", "-", "*", "/"]), self.pick(["+", "-", "*"])
        return ["x = %s" % a, "y = %s" % b, "t = 0.0",
                "for i in range(%d):" % self.r.randint(3, 40),
                "    t = t %s x %s y" % (op2, op1),
                "    t += i * 0.5",
                "    x = x * 1.0",
                "out.append(t)", "out.append(x)", "out.append(t == t)",
                "out.append(divmod(x, %s))" % self.pick(["2", "0.5", "-3", "0", "float('inf')"])]

    def frag_str(self):
        a, b, c = self.pick(STRS), self.pick(STRS), self.pick(STRS)
        op = self.pick(CMPS)
        other = self.pick(["1", "None", "b", "[a]", '"a"', "a[:1]"])
        return ["a = %s" % a, "b = %s + %s" % (b, c),
                "out.append((a == b, a != b, a < b, a <= b, a > b, a >= b))",
                "if a %s b:" % op, "    out.append('y')", "else:", "    out.append('n')",
                "c = 0",
                "for s in [a, b, %s, a + b]:" % c,
                "    if s %s %s:" % (op, c),
                "        c += 1",
                "out.append(c)",
                "out.append(a == %s)" % other,
                "out.append(a %s %s)" % (self.pick(CMPS), other)]

    def frag_slice(self):
        seq = self.pick(SEQS)
        lo, hi, st = self.pick(BOUNDS), self.pick(BOUNDS), self.pick(STEPS)
        form = self.r.randint(0, 3)
        lines = ["s = %s" % seq, "n = len(s)", "r = []", "for i in range(%d):" % self.r.randint(1, 5)]
        if form == 0:
            lines.append("    r.append(s[%s:%s:%s])" % (lo, hi, st))
        elif form == 1:
            lines.append("    r.append(s[%s:%s])" % (lo, hi))
        elif form == 2:
            lines.append("    sl = slice(%s, %s, %s)" % (lo, hi, st))
            lines.append("    r.append(s[sl])")
            lines.append("    r.append((sl.start, sl.stop, sl.step))")
        else:
            lines.append("    r.append(s[slice(%s, %s)])" % (lo, hi))
            lines.append("    r.append(s[slice(%s)])" % hi)
        lines.append("out.append(r)")
        if self.r.random() < 0.3:
            lines += ["l = list(s)", "l[%s:%s] = [9, 8]" % (self.pick(BOUNDS[:8]), self.pick(BOUNDS[:8])),
                      "out.append(l)"]
        if self.r.random() < 0.3:
            lines += ["out.append(s[%s])" % self.pick(BOUNDS[1:8])]
        return lines

    def frag_classes(self):
        k = self.r.randint(1, 5)
        base = self.fresh("A")
        mid = self.fresh("B")
        leaf = self.fresh("C")
        bad_prop = self.r.random() < 0.2
        lenv = self.pick(["self.v % 5", "-1", "2**70", "3", "self.v"])
        if self.r.random() < 0.2:
            lenv = "1.5"
        self.defs += [
            "class %s:" % base,
            "    tag = 'a'",
            "    def __init__(self, v):",
            "        self.v = v",
            "    @property",
            "    def p(self):",
            "        return %s" % ("1 // (self.v - self.v)" if bad_prop else "self.v * %d" % k),
            "    def m(self, x):",
            "        return self.v + x",
            "    def __lt__(self, o):",
            "        return self.v < o.v",
            "    def __eq__(self, o):",
            "        return isinstance(o, %s) and self.v == o.v" % base,
            "    def __hash__(self):",
            "        return hash(self.v)",
            "    def __len__(self):",
            "        return %s" % lenv,
            "    def __add__(self, o):",
            "        return %s(self.v + (o.v if isinstance(o, %s) else o))" % (base, base),
            "class %s(%s):" % (mid, base),
            "    def __init__(self, v, w=%d):" % self.r.randint(0, 9),
            "        super().__init__(v)",
            "        self.w = w",
            "    def m(self, x):",
            "        return super().m(x) * 2 + self.w",
            "    @property",
            "    def p(self):",
            "        return super().p + 1" if self.r.random() < 0.5 else "        return self.w",
            "class %s(%s):" % (leaf, mid),
            "    def m(self, x):",
            "        return super().m(x) - %s" % self.pick(["1", "self.tag", "0.5"]),
            "    def q(self):",
            "        return super(%s, self).m(1)" % mid,
        ]
        if self.r.random() < 0.5:
            alt = self.fresh("alt")
            self.defs += ["def %s(self, x):" % alt, "    return x * 3 - self.v"]
            what = self.r.randint(0, 3)
            if what == 0:
                self.mutations.append("%s.m = %s" % (base, alt))
            elif what == 1:
                self.mutations.append("%s.tag = %s" % (base, self.pick(['"z"', "5", "1.5"])))
            elif what == 2:
                self.mutations.append("%s.m = %s" % (leaf, alt))
            else:
                self.mutations.append("%s.p = property(%s)" % (base, alt.replace("alt", "alt")) if False
                                      else "%s.w = 4" % mid)
        v1, v2 = self.pick(["1", "2", "5", "-3", "0", "2.5"]), self.pick(["1", "4", "7", "-2"])
        lines = ["objs = [%s(%s), %s(%s), %s(%s, 3), %s(%s)]" % (base, v1, mid, v2, leaf, v1, leaf, v2),
                 "r = []",
                 "for o in objs:",
                 "    r.append(o.m(%s))" % self.pick(["1", "2", "0.5", "-4"]),
                 "    r.append(o.p)",
                 "    r.append(len(o))",
                 "out.append(r)",
                 "out.append([o.v for o in sorted(objs)])",
                 "out.append(objs[0] == objs[2])",
                 "out.append(objs[0] < objs[1])",
                 "out.append(len(set(objs)))",
                 "out.append((objs[0] + objs[1]).v)",
                 "out.append((objs[1] + %s).v)" % self.pick(["1", "2.5", "-0.0"]),
                 "out.append(objs[2].q())",
                 "out.append(min(objs).v)",
                 "out.append(max(objs[1], objs[3]).v)",
                 "out.append(isinstance(objs[2], %s))" % base,
                 ]
        if self.wrap_only:
            lines.append("out.append([o.v for o in sorted(objs, key=lambda o: -o.v)])")
        return lines

    def frag_version(self):
        cls = self.fresh("V")
        self.defs += ["class %s:" % cls,
                      "    k = 0",
                      "    def __init__(self, a, b=2):",
                      "        self.a = a + b",
                      "    def get(self):",
                      "        return self.a + %s.k" % cls]
        return ["t = 0",
                "for i in range(%d):" % self.r.choice([5, 1100, 1300]),
                "    %s.k = i" % cls,
                "    o = %s(i)" % cls,
                "    t += o.get() + %s(i, b=i).a" % cls,
                "out.append(t)"]

    def frag_closure(self):
        k = self.pick(INTS[:6] + FLOATS[:4])
        mk = self.fresh("mk")
        ctr = self.fresh("ctr")
        self.defs += ["def %s(k):" % mk,
                      "    return lambda x, y=%s: x * k + y" % self.pick(["1", "0.5", '"s"' if False else "2"]),
                      "def %s(start):" % ctr,
                      "    n = start",
                      "    def inc(by=1):",
                      "        nonlocal n",
                      "        n += by",
                      "        return n",
                      "    return inc"]
        return ["fs = [%s(i) for i in range(3)] + [%s(%s)]" % (mk, mk, k),
                "out.append([f(2) for f in fs])",
                "out.append([f(2, y=%s) for f in fs])" % self.pick(["0", "-1", "1.5"]),
                "c = %s(%s)" % (ctr, self.pick(["0", "10", "0.5"])),
                "for i in range(4):",
                "    c(i)",
                "out.append(c())"]

    def frag_except(self):
        args = self.pick(["", "1", "5, 'x'", "'msg'", "7, 8, 9", "2**40", "-3", "None", "1.5"])
        exc = self.pick(["ValueError", "KeyError", "TypeError", "Exception", "IndexError"])
        reads = self.r.sample(["e.args", "len(e.args)", "str(e)", "e.args[0] & 7", "e.args[0]",
                               "repr(e)", "e.args[-1]"], self.r.randint(1, 3))
        lines = ["r = []", "for i in range(%d):" % self.r.randint(1, 4),
                 "    try:",
                 "        if i % 2 == 0:",
                 "            raise %s(%s)" % (exc, args),
                 "        %s" % self.pick(["x = 1 // 0", "x = [][i]", "x = {}['k']", "x = int('z')",
                                           "x = 'a' + 1", "x = 1.0 / 0", "raise %s(i)" % exc]),
                 "    except (%s, ZeroDivisionError, IndexError, KeyError, ValueError, TypeError) as e:"
                 % exc]
        for rd in reads:
            lines.append("        r.append(%s)" % rd)
        lines.append("out.append(r)")
        return lines

    def frag_gen(self):
        g = self.fresh("gen")
        k = self.pick(["1", "2", "-1", "0.5"])
        self.defs += ["def %s(n):" % g,
                      "    for i in range(n):",
                      "        if i %% 3 != %d:" % self.r.randint(0, 2),
                      "            yield i * %s" % k]
        n = self.r.randint(0, 8)
        return ["out.append(sum(%s(%d)))" % (g, n),
                "out.append(list(%s(%d)))" % (g, n),
                "out.append(','.join(str(x) for x in %s(%d)))" % (g, n),
                "out.append(sorted(%s(%d), reverse=True))" % (g, n),
                "out.append(max(%s(%d)))" % (g, n),
                "out.append(sum(x * x for x in %s(%d) if x))" % (g, n)]

    def frag_builtins(self):
        a, b, c = self.num(), self.num(), self.num()
        s = self.pick(STRS)
        key = self.pick(["abs", "str", "repr"])
        lines = ["out.append(len(%s))" % self.pick(STRS + SEQS + ["5"]),
                 "out.append(isinstance(%s, %s))" % (a, self.pick(["int", "float", "(int, float)", "str", "bool"])),
                 "out.append(divmod(%s, %s))" % (a, b),
                 "out.append(abs(%s))" % a,
                 "out.append(min(%s, %s, %s))" % (a, b, c),
                 "out.append(max(%s, %s))" % (a, b),
                 "out.append(max([%s, %s, %s], key=%s))" % (a, b, c, key),
                 "out.append(sorted([%s, %s, %s], key=%s))" % (a, b, c, key),
                 "out.append(min(%s, key=len) if %s else 0)" % ("[%s, %s]" % (s, self.pick(STRS)), s),
                 "out.append(round(%s), int(%s) if %s == %s else 0)" % (b, c, c, c) if False else
                 "out.append(str(%s) + repr(%s))" % (a, b)]
        if self.wrap_only:
            lines.append("out.append(sorted([%s, %s, %s], key=lambda v: -v if v == v else 0))" % (a, b, c))
        return lines


    def frag_mixed(self):
        a = self.pick(["2**53+1", "2**53", "-(2**53+1)", "10**400", "True", "False", "7", "0",
                       "-0", "2**63", "(2**1024)"])
        b = self.pick(["2.0**53", "9007199254740992.0", "float('nan')", "-0.0", "0.0", "1.0",
                       "float('inf')", "7.0", "1e308", "0.5"])
        op = self.pick(ARITH[:6])
        return ["a = %s" % a, "b = %s" % b,
                "out.append((a == b, a != b, a < b, a <= b, a > b, a >= b))",
                "out.append((b == a, b < a, b >= a))",
                "out.append(a %s b)" % op,
                "out.append(b %s a)" % op,
                "keep = b", "b += a", "out.append((keep, b))",
                "t = (b, b * 1.0)", "b = b - 1", "out.append((t, b))",
                "out.append([x %s b for x in (a, keep, 3)])" % self.pick(CMPS)]

    def frag_subtypes(self):
        s, f, l = self.fresh("S"), self.fresh("F"), self.fresh("L")
        self.defs += ["class %s(str):" % s,
                      "    def __eq__(self, o):",
                      "        return self.__len__() == o.__len__()",
                      "    def __lt__(self, o):",
                      "        return self.__len__() > o.__len__()",
                      "    def __hash__(self):",
                      "        return 1",
                      "class %s(float):" % f,
                      "    def __add__(self, o):",
                      "        return 42.0",
                      "class %s(list):" % l,
                      "    def __getitem__(self, i):",
                      "        return ('li', i) if isinstance(i, slice) is False else ('sl', i.start, i.stop)",
                      "    def append(self, v):",
                      "        super().append(v * 2)",
                      "    def __len__(self):",
                      "        return super().__len__() + 100"]
        x, y = self.pick(STRS), self.pick(STRS)
        return ["u = %s(%s)" % (s, x), "w = %s" % y,
                "out.append((u == w, u != w, u < w, w < u, w == u, u > w))",
                "c = 0",
                "for q in [w, u, %s]:" % x,
                "    if q == u:", "        c += 1",
                "    if q < u:", "        c += 10",
                "out.append(c)",
                "g = %s(%s)" % (f, self.pick(FLOATS[:6])),
                "out.append((g + 1.0, 1.0 + g, g * 2.0, g - g, g + 1))",
                "h = %s([1, 2, 3])" % l, "h.append(5)",
                "out.append((h[1], h[%s:%s], len(h), list(h)))" % (self.pick(BOUNDS[:6]), self.pick(BOUNDS[:6]))]

    def frag_props(self):
        c, d = self.fresh("P"), self.fresh("Q")
        self.defs += ["class %s:" % c,
                      "    def __init__(self, v):",
                      "        self._v = v",
                      "    @property",
                      "    def p(self):",
                      "        if self._v < 0:",
                      "            raise AttributeError('neg')",
                      "        return self._v + 1",
                      "    @property",
                      "    def g(self):",
                      "        return [i for i in range(self._v % 4)]",
                      "    def __getattr__(self, name):",
                      "        return 'ga:' + name",
                      "class %s(%s):" % (d, c),
                      "    @property",
                      "    def p(self):",
                      "        return super().p * 2",
                      "    @property",
                      "    def s(self):",
                      "        return self.p + self.g.__len__()"]
        what = self.r.randint(0, 3)
        alt = self.fresh("palt")
        self.defs += ["def %s(self):" % alt, "    return -self._v"]
        if what == 0:
            self.mutations.append("%s.p = property(%s)" % (c, alt))
        elif what == 1:
            self.mutations.append("%s.p = 5" % d)
        elif what == 2:
            self.mutations.append("%s.g = property(%s)" % (d, alt))
        return ["r = []",
                "for v in [%s, %s, 3]:" % (self.pick(["1", "-1", "0"]), self.pick(["2", "-5", "7"])),
                "    for o in [%s(v), %s(v)]:" % (c, d),
                "        r.append(o.p)",
                "        r.append(o.g)",
                "        r.append(o.zz)",
                "        o.__dict__['p'] = 99",
                "        r.append(o.p)",
                "    r.append(%s(v).s)" % d,
                "out.append(r)"]

    def frag_chain(self):
        e = self.fresh("Err")
        self.defs += ["class %s(ValueError):" % e,
                      "    def __init__(self, a):",
                      "        super().__init__(a, a * 2)",
                      "        self.extra = a"]
        first = self.pick(["%s(%s)" % (e, self.pick(["3", "-1", "2**40"])), "ValueError(5)",
                           "KeyError('k')", "TypeError()", "ValueError('a', 'b')"])
        read = self.pick(["e.args[0] & 7", "len(e.args)", "str(e)", "e.args"])
        tail = self.pick(["raise", "raise TypeError(x)", "pass", "raise ValueError(x) from None",
                          "raise ValueError(x) from e"])
        return ["r = []",
                "for i in range(3):",
                "    try:",
                "        try:",
                "            raise %s" % first,
                "        except Exception as e:",
                "            x = %s" % read,
                "            r.append(x)",
                "            %s" % tail,
                "    except Exception as f:",
                "        r.append((type(f).__name__, f.args, str(f)))",
                "        c = f.__context__",
                "        r.append(None if c is None else (type(c).__name__, c.args))",
                "        c = f.__cause__",
                "        r.append(None if c is None else (type(c).__name__, c.args))",
                "        r.append(getattr(f, 'extra', None))",
                "out.append(r)"]

    def frag_shadow(self):
        name = self.pick(["abs", "len", "min", "isinstance", "divmod"])
        alt = self.fresh("fake")
        self.defs += ["def %s(*a, **k):" % alt, "    return ('fake', a.__len__())"]
        if "global %s" % name not in self.mutations:
            self.mutations[:0] = ["global %s" % name]
            self.mutations.append("%s = %s" % (name, alt))
        # The other fragments hand some builtins to host code as keys, where a
        # compiled function stands for its value only in the wrapped layout.
        self.wrap_only = True
        args = {"abs": "-3", "len": "'abc'", "min": "3, 1, 2", "isinstance": "1, int",
                "divmod": "7, 2"}[name]
        return ["r = []", "for i in range(3):", "    r.append(%s(%s))" % (name, args), "out.append(r)"]

    FRAGS = ["frag_mixed", "frag_subtypes", "frag_props", "frag_chain", "frag_shadow", "frag_arith", "frag_float_loop", "frag_str", "frag_slice", "frag_classes",
             "frag_version", "frag_closure", "frag_except", "frag_gen", "frag_builtins"]

    def program(self):
        self.wrap_only = self.r.random() < 0.25
        body = []
        for _ in range(self.r.randint(2, 5)):
            frag = getattr(self, self.pick(self.FRAGS))()
            body.append("try:")
            body += ["    " + ln for ln in frag]
            body.append("except Exception as e:")
            body.append("    out.append(('E', type(e).__name__, str(e)))")
        lines = list(self.defs)
        lines += ["def main():", "    out = []"] + ["    " + ln for ln in body] + ["    return out"]
        lines += ["def mutate():"]
        lines += ["    " + m for m in self.mutations] or []
        lines += ["    return None"]
        return "\n".join(lines) + "\n", self.wrap_only, bool(self.mutations)


def outcome(call):
    try:
        value = call()
    except Exception as exc:
        return ("raise", type(exc).__name__, str(exc))
    return ("value", type(value).__name__, repr(value))


def check(source, wrap_only, mutates):
    """The mismatches of one program: a list of (form, run, expected, got)."""
    ns = pycomp.python_module(source)
    expected = []
    for run in range(3):
        expected.append(outcome(ns["main"]))
        if mutates and run == 1:
            ns["mutate"]()
    bad = []
    for simple, cache, wrap in FORMS:
        if wrap_only and not wrap:
            continue
        form = "%s%s%s" % ("simple" if simple else "fused", "" if cache else " nc",
                           " wrapped" if wrap else "")
        try:
            cns = pycomp.compile_module(source, simple=simple, cache=cache, wrap=wrap,
                                        names={"property": lib.property})
        except NotImplementedError as exc:
            return [("compile", form, None, str(exc))]
        for run in range(3):
            got = outcome(lambda: lib.demand_call(cns["main"]))
            if got != expected[run]:
                bad.append((form, run, expected[run], got))
            if mutates and run == 1:
                lib.demand_call(cns["mutate"])
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--keep", default=None, help="directory to write failing programs to")
    ap.add_argument("--verbose", action="store_true", help="print each program's seed first")
    args = ap.parse_args()
    failures = 0
    for i in range(args.count):
        seed = args.seed * 100003 + i
        source, wrap_only, mutates = Gen(random.Random(seed)).program()
        if args.verbose:
            print("seed", seed, flush=True)
        bad = check(source, wrap_only, mutates)
        if bad:
            failures += 1
            print("=== program seed %d (%d mismatches)" % (seed, len(bad)))
            print(source)
            for form, run, exp, got in bad[:4]:
                print("  form=%s run=%s\n    expected %r\n    got      %r" % (form, run, exp, got))
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                with open(os.path.join(args.keep, "p%d.py" % seed), "w") as f:
                    f.write(source)
            sys.stdout.flush()
    print("%d programs, %d with mismatches" % (args.count, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
