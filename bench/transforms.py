"""Times the lazy transforms against the host's builtins and itertools in one
process run and prints the ratio qelvani/CPython for each.

Compiled consumers: a compiled for-each sums the items of a transform whose
callables are compiled functions (map, filter, a chain map -> filter ->
islice -> accumulate) or of a zip of three lists, against a Python `for`
over the host's transform with Python functions. Host consumers: `sum()` and
`list()` drive the transforms with host callables on both sides. The
for-each program is the one of bench/run.py; each time is the best of a few
runs, the two sides taking turns.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 bench/transforms.py [--quick]
"""

import itertools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qelvani.lib as lib  # noqa: E402
import run as base  # noqa: E402

O = lib.OpCode
ADD = lib.Operand.ADD


def inc_function():
    # (defun inc (x) (+ x 1))
    return base.compiled("inc", ("x",), (("x",),), [(O.FAST_OPERAND_CONST, (ADD, 0, 1, 0)), (O.RETURN, 1)])


def odd_function():
    # (defun odd (x) (bit-and x 1))
    return base.compiled("odd", ("x",), (("x",),), [
        (O.FAST_OPERAND_CONST, (lib.Operand.BIT_AND, 0, 1, 0)), (O.RETURN, 1)])


def inc_py(x):
    return x + 1


def odd_py(x):
    return x & 1


def add_py(a, b):
    return a + b


def count_rows():
    # (for x xs (incf s)): counts the items, for transforms of tuples.
    n, xs, s, x = range(4)
    return [(O.FAST_STORE_CONST, (s, 0, 0, 0)), (O.FAST, xs), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "end", 0, 0)),
            (O.FAST_INPLACE_CONST, (ADD, s, 1, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1),
            (O.RETURN_FAST, s)]


def count_py(xs):
    s = 0
    for x in xs:
        s += 1
    return s


def compiled_programs(n, xs):
    """(name, transform maker, Python side[, counting]) for the compiled
    for-each: the loop sums the items, or counts them when counting."""
    inc, odd, add = inc_function(), odd_function(), base.add_function()
    ys, zs = list(xs), list(xs)
    return [
        ("map of a compiled fn", lambda: lib.map(inc, xs), lambda: base.foreach_py(map(inc_py, xs))),
        ("filter, compiled pred", lambda: lib.filter(odd, xs), lambda: base.foreach_py(filter(odd_py, xs))),
        ("zip of three lists", lambda: lib.zip(xs, ys, zs), lambda: count_py(zip(xs, ys, zs)), True),
        ("map-filter-islice-acc", lambda: lib.accumulate(lib.islice(lib.filter(odd, lib.map(inc, xs)), n // 4),
                                                         add),
         lambda: base.foreach_py(itertools.accumulate(itertools.islice(filter(odd_py, map(inc_py, xs)),
                                                                       n // 4), add_py))),
    ]


def host_programs(n, xs):
    """(name, qelvani side, Python side), both driven by host code."""
    ys, zs = list(xs), list(xs)
    return [
        ("host sum(map)", lambda: sum(lib.map(inc_py, xs)), lambda: sum(map(inc_py, xs))),
        ("host list(filter)", lambda: len(list(lib.filter(odd_py, xs))), lambda: len(list(filter(odd_py, xs)))),
        ("host list(zip3)", lambda: len(list(lib.zip(xs, ys, zs))), lambda: len(list(zip(xs, ys, zs)))),
        ("host chain of four", lambda: sum(lib.accumulate(lib.islice(lib.filter(odd_py, lib.map(inc_py, xs)),
                                                                     n // 4), add_py)),
         lambda: sum(itertools.accumulate(itertools.islice(filter(odd_py, map(inc_py, xs)), n // 4), add_py))),
    ]


def main(argv):
    quick = "--quick" in argv
    n = 20000 if quick else 1000000
    repeat = 1 if quick else 5
    xs = list(range(n))
    print("%-26s %12s %12s %8s" % ("program", "qelvani s", "CPython s", "ratio"))
    summing = base.prepared("transform for-each", base.foreach_rows([(O.FAST, 1)]), base.FOREACH_LOCALS,
                            {"n": n, "xs": None})
    counting = base.prepared("transform count", count_rows(), base.FOREACH_LOCALS, {"n": n, "xs": None})
    rows = []
    for name, make, py, *count in compiled_programs(n, xs):
        code, ns = counting if count else summing

        def q(make=make, code=code, ns=ns):
            ns.store("xs", make())
            return base.run_code(code, ns)
        rows.append((name, q, py))
    rows += host_programs(n, xs)
    for name, q, py in rows:
        q_time, q_result, p_time, p_result = base.best_times(q, py, repeat)
        if q_result != p_result:
            print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
            continue
        print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))


if __name__ == "__main__":
    main(sys.argv[1:])
