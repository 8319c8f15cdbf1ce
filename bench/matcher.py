"""Times the pattern matcher against the host's own `match` statement in one
process run and prints both times and the ratio qelvani/CPython for each
program, one line per program.

Four patterns, each matched against 10^5 subjects (a mix of hits and
misses): a list pattern with three captures, a nested mapping/sequence
pattern, an alternation of 8 literal patterns and a pattern with a guard
predicate. Each pattern runs two ways: from Python through `Matcher.match`
(a Python loop calling the bound method and reading a capture from the
result) against a Python loop with a `match` statement, and from compiled
code through MATCH_CASE (a compiled for-each over the subjects, the case
binding its captures into fast slots) against a Python function with the
same loop. Both sides sum the same capture over the hits (the literal
alternation counts its hits) and count the misses; before any timing every
subject's outcome and captures are checked against the `match`
statement's. A last line times thawing a frozen matcher
of 1001 nodes with `Matcher.from_tuple` against unmarshalling the code
object of the equivalent `match` statement. Each time is the best of a few
runs, the two sides taking turns.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 bench/matcher.py [--quick]

`main(argv)` runs the table; --quick matches 2*10^4 subjects once each way.
"""

import marshal
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qelvani.lib as lib  # noqa: E402
import run as base  # noqa: E402

O = lib.OpCode
ADD = lib.Operand.ADD

ANY = ("TEST", "ANY", -1)


def lit(k):
    return ("TEST", "LITERAL", k)


def frozen(nodes, slots=(), externs=(), consts=()):
    """A frozen matcher whose entry is its last node."""
    return ("MATCHER", tuple(slots), tuple(externs), tuple(consts), tuple(nodes), len(nodes) - 1)


def as_form(fm):
    """The matcher of one subject value: fm's pattern over the elements of a
    sequence value, as a match-case site matches it."""
    tag, slots, externs, consts, nodes, entry = fm
    return (tag, slots, externs, consts, nodes + (("FORM", entry),), len(nodes))


# ---------------------------------------------------------------------------
# The patterns: (name, frozen matcher over the subject's elements for
# Matcher.match, frozen matcher of the one subject value for MATCH_CASE,
# summed capture, externs, subjects for Matcher.match, subjects for
# MATCH_CASE, Python side over each, reference captures of one subject)

def list_pattern(n):
    # [a, b, c]
    fm = frozen([("CAPTURE", 0, -1), ("CAPTURE", 1, -1), ("CAPTURE", 2, -1), ("MATCH", 0, 1, 2)],
                slots=("a", "b", "c"))
    subjects = [[i, i + 1, i + 2] if i % 4 else [i, i + 1] for i in range(n)]

    def py(subjects):
        acc = miss = 0
        for s in subjects:
            match s:
                case [a, b, c]:
                    acc += a
                case _:
                    miss += 1
        return acc, miss

    def ref(s):
        match s:
            case [a, b, c]:
                return {"a": a, "b": b, "c": c}
        return None

    return "list with captures", fm, as_form(fm), "a", {}, subjects, subjects, py, py, ref, ref


def nested_pattern(n):
    # ["point", {"x": x, "y": [y0, y1]}]
    fm = frozen([lit(0),                                   # 0 "point"
                 ("CAPTURE", 0, -1),                       # 1 x
                 ("MAP_ENTRY_CONST", 1, 1),                # 2 "x": x
                 ("CAPTURE", 1, -1), ("CAPTURE", 2, -1),   # 3, 4 y0, y1
                 ("MATCH", 3, 4), ("FORM", 5),             # 5, 6 [y0, y1]
                 ("MAP_ENTRY_CONST", 2, 6),                # 7 "y": [y0, y1]
                 ("MAP", 2, 7),                            # 8
                 ("MATCH", 0, 8)],                         # 9
                slots=("x", "y0", "y1"), consts=("point", "x", "y"))

    def subject(i):
        if i % 5 == 0:
            return ["line", {"x": i, "y": [i, i]}]
        if i % 5 == 1:
            return ["point", {"x": i, "y": [i]}]
        return ["point", {"x": i, "y": [i, i + 1], "z": 0}]

    subjects = [subject(i) for i in range(n)]

    def py(subjects):
        acc = miss = 0
        for s in subjects:
            match s:
                case ["point", {"x": x, "y": [y0, y1]}]:
                    acc += x
                case _:
                    miss += 1
        return acc, miss

    def ref(s):
        match s:
            case ["point", {"x": x, "y": [y0, y1]}]:
                return {"x": x, "y0": y0, "y1": y1}
        return None

    return "nested mapping/sequence", fm, as_form(fm), "x", {}, subjects, subjects, py, py, ref, ref


WORDS = ("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta")


def literal_pattern(n):
    # v as one of 8 literals; for Matcher.match the subject is [v]
    nodes = [lit(k) for k in range(8)]
    nodes += [("ONEOF", *range(8)), ("CAPTURE", 0, 8)]
    fm = frozen(nodes, slots=("w",), consts=WORDS)
    # the literal site matches the value itself, so its matcher has no FORM
    values = [(WORDS + ("iota", "kappa"))[i % 10] for i in range(n)]
    lists = [[v] for v in values]

    def py_lists(subjects):
        acc = miss = 0
        for s in subjects:
            match s:
                case [("alpha" | "beta" | "gamma" | "delta" | "epsilon" | "zeta" | "eta"
                       | "theta") as w]:
                    acc += 1
                case _:
                    miss += 1
        return acc, miss

    def py_values(subjects):
        acc = miss = 0
        for s in subjects:
            match s:
                case ("alpha" | "beta" | "gamma" | "delta" | "epsilon" | "zeta" | "eta"
                      | "theta") as w:
                    acc += 1
                case _:
                    miss += 1
        return acc, miss

    def ref_list(s):
        return {"w": s[0]} if s[0] in WORDS else None

    def ref_value(v):
        return {"w": v} if v in WORDS else None

    return ("alternation of 8 literals", fm, fm, ("w", None), {}, lists, values, py_lists, py_values,
            ref_list, ref_value)


def small(v):
    return v < 700


def guard_pattern(n):
    # [x, y] if small(x)
    fm = frozen([("TEST", "PREDICATE", 0), ("CAPTURE", 0, 0), ("CAPTURE", 1, -1), ("MATCH", 1, 2)],
                slots=("x", "y"), externs=("p",))
    subjects = [[i % 1000, i] if i % 7 else [i] for i in range(n)]

    def py(subjects):
        acc = miss = 0
        for s in subjects:
            match s:
                case [x, y] if small(x):
                    acc += x
                case _:
                    miss += 1
        return acc, miss

    def ref(s):
        match s:
            case [x, y] if small(x):
                return {"x": x, "y": y}
        return None

    return ("pattern with a guard", fm, as_form(fm), "x", {"p": small}, subjects, subjects, py, py, ref,
            ref)


def patterns(n):
    return [list_pattern(n), nested_pattern(n), literal_pattern(n), guard_pattern(n)]


# ---------------------------------------------------------------------------
# The two qelvani sides

def api_loop(m, key, externs):
    """The Python loop over Matcher.match: sums the capture `key` of each
    hit (or counts the hits when key is (name, None)) and counts the misses.
    The externs are passed as keyword arguments written out in the call, as
    a caller writes them."""
    name = key[0] if isinstance(key, tuple) else key
    args = "".join(", %s=%s" % (k, k) for k in externs)
    value = "1" if isinstance(key, tuple) else "r.captures[name]"
    source = ("def run(subjects):\n"
              "    acc = miss = 0\n"
              "    for s in subjects:\n"
              "        r = match(s%s)\n"
              "        if r:\n"
              "            acc += %s\n"
              "        else:\n"
              "            miss += 1\n"
              "    return acc, miss\n") % (args, value)
    env = {"match": m.match, "name": name, **externs}
    exec(source, env)
    return env["run"]


def case_code(fm, key, externs):
    """A compiled for-each over the subjects with one match case: the hit
    adds the capture `key` to acc (or 1 when key is (name, None)), the miss
    counts; returns
    (acc, miss). Extern values are pushed from fast slots after the subject
    in the order of their names."""
    names = tuple(externs)
    slots = tuple(fm[1])
    local = ("xs", "acc", "miss", "s", *names, *slots)
    xs, acc, miss, s = range(4)
    ext_slots = [4 + i for i in range(len(names))]
    if isinstance(key, tuple):
        take = [(O.CONST, 1)]
    else:
        take = [(O.FAST, 4 + len(names) + slots.index(key))]
    rows = [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (miss, 0, 0, 0)),
            (O.FAST, xs), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (s, "end", 0, 0)),
            (O.FAST, s), *[(O.FAST, k) for k in ext_slots],
            (O.MATCH_CASE, ("miss", fm, names, 0)),
            *take, (O.FAST_INPLACE, (ADD, acc, 0, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "miss"), (O.POP, 1), (O.FAST_INPLACE_CONST, (ADD, miss, 1, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1),
            (O.FAST, acc), (O.FAST, miss), (O.BUILD_LIST, 2), (O.RETURN, 1)]
    bindings = {"xs": None, **externs}
    code, ns = base.prepared("match case", rows, local, bindings)

    def run(subjects):
        ns.store("xs", subjects)
        return tuple(base.run_code(code, ns))
    return run


# ---------------------------------------------------------------------------
# Checks made before timing

def check_api(m, externs, subjects, ref):
    """Every subject's outcome and captures by Matcher.match agree with the
    match statement's; the first disagreement, or None."""
    for s in subjects:
        r = m.match(s, **externs)
        want = ref(s)
        got = dict(r.captures) if r else None
        if got != want:
            return "subject %r: qelvani %r, CPython %r" % (s, got, want)
    return None


def thaw_programs():
    """The thaw: a frozen matcher of 1001 nodes, 250 sublists [i, x_i] in a
    list, against unmarshalling the code of the same match statement."""
    nodes, slots, consts, forms = [], [], [], []
    for i in range(250):
        consts.append(i)
        slots.append("x%d" % i)
        base_idx = len(nodes)
        nodes += [lit(i), ("CAPTURE", i, -1), ("MATCH", base_idx, base_idx + 1),
                  ("FORM", base_idx + 2)]
        forms.append(base_idx + 3)
    nodes.append(("MATCH", *forms))
    fm = frozen(nodes, slots=slots, consts=consts)
    source = "match s:\n    case [%s]:\n        pass\n" % ", ".join(
        "[%d, x%d]" % (i, i) for i in range(250))
    blob = marshal.dumps(compile(source, "<bench>", "exec"))
    subject = [[i, -i] for i in range(250)]
    m = lib.Matcher.from_tuple(fm)
    env = {"s": subject}
    exec(marshal.loads(blob), env)
    got = dict(m.match(subject).captures)
    want = {k: v for k, v in env.items() if k.startswith("x")}
    if got != want or m.node_count != 1001:
        raise AssertionError("thawed matcher disagrees with the match statement")
    return fm, blob


def main(argv):
    quick = "--quick" in argv
    n = 20000 if quick else 100000
    repeat = 1 if quick else 5
    print("%-38s %12s %12s %8s" % ("program", "qelvani s", "CPython s", "ratio"))
    for (name, fm, case_fm, key, externs, api_subjects, case_subjects, py_api, py_case, ref_api,
         ref_case) in patterns(n):
        m = lib.Matcher.from_tuple(fm)
        problem = check_api(m, externs, api_subjects, ref_api)
        if problem:
            print("%-38s results differ: %s" % (name + " (match)", problem))
        else:
            q_time, q_result, p_time, p_result = base.best_times(
                lambda: api_loop(m, key, externs)(api_subjects), lambda: py_api(api_subjects),
                repeat)
            if q_result != p_result:
                print("%-38s results differ: qelvani %r, CPython %r" % (name + " (match)", q_result,
                                                                        p_result))
            else:
                print("%-38s %12.4f %12.4f %8.2f" % (name + " (match)", q_time, p_time,
                                                     q_time / p_time))
        cm = lib.Matcher.from_tuple(case_fm)
        problem = check_api(cm, externs, [[s] for s in case_subjects], lambda s: ref_case(s[0]))
        run_case = case_code(case_fm, key, externs)
        if problem:
            print("%-38s results differ: %s" % (name + " (MATCH_CASE)", problem))
            continue
        q_time, q_result, p_time, p_result = base.best_times(
            lambda: run_case(case_subjects), lambda: py_case(case_subjects), repeat)
        if q_result != p_result:
            print("%-38s results differ: qelvani %r, CPython %r" % (name + " (MATCH_CASE)",
                                                                    q_result, p_result))
            continue
        print("%-38s %12.4f %12.4f %8.2f" % (name + " (MATCH_CASE)", q_time, p_time,
                                             q_time / p_time))
    fm, blob = thaw_programs()
    times = n // 100
    q_time, _, p_time, _ = base.best_times(
        lambda: [lib.Matcher.from_tuple(fm) for _ in range(times)],
        lambda: [marshal.loads(blob) for _ in range(times)], repeat)
    print("%-38s %12.4f %12.4f %8.2f  (%d thaws, against marshal.loads)" % (
        "thaw of a 1001-node matcher", q_time, p_time, q_time / p_time, times))


if __name__ == "__main__":
    main(sys.argv[1:])
