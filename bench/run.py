"""Times small programs assembled as Code against the same programs written
as plain Python functions, in one process run, and prints both times and the
ratio qelvani/CPython for each, one line per program.

The programs are assembled the way a compiler emits a function's locals:
fast slots, the fused compare-and-branch, in-place and item-load opcodes,
with the arguments bound in their slots before the run. The Python side is
the same loop with the same in-place updates. Each time is the best of a
few runs, the two sides taking turns.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 bench/run.py [--quick]

A program whose opcodes have no handler in this build is reported as not
runnable yet instead of failing the run.
"""

import sys
import time

import qelvani.lib as lib

O = lib.OpCode
ADD = lib.Operand.ADD
LT = lib.Compare.LT


def fast_while_lt(var, limit, body, label):
    """while var < limit: body; var += 1 -- over fast slots, as a compiler
    emits it for function locals: one fused compare-and-branch at the top,
    the in-place increment of the slot and a jump back."""
    return [
        (O.LABEL, label + "_top"),
        (O.CHECK_COMPARE_FAST, (LT, var, limit, label + "_end")),
        *body,
        (O.FAST_INPLACE_CONST, (ADD, var, 1, 0)),
        (O.JUMP, label + "_top"),
        (O.LABEL, label + "_end"),
    ]


# Each program names its locals in slot order; "n" (and "xs") are the
# arguments, stored in their slots before the run as a call would bind them.
COUNT_LOCALS = ("n", "i")


def count_rows():
    n, i = range(2)
    return [(O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [], "a"),
            (O.RETURN_FAST, i)]


def count_py(n):
    i = 0
    while i < n:
        i += 1
    return i


FLOAT_LOCALS = ("n", "acc", "i")


def float_rows():
    n, acc, i = range(3)
    return [(O.FAST_STORE_CONST, (acc, 0.0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST_INPLACE_CONST, (ADD, acc, 1.5, 0))], "a"),
            (O.RETURN_FAST, acc)]


def float_py(n):
    acc = 0.0
    i = 0
    while i < n:
        acc += 1.5
        i += 1
    return acc


LIST_LOCALS = ("n", "xs", "s", "i")


def list_rows():
    n, xs, s, i = range(4)
    return [(O.FAST_STORE_CONST, (s, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST_ITEM_FAST, (xs, i, 0, 0)),
                                  (O.FAST_INPLACE, (ADD, s, 0, 0))], "a"),
            (O.RETURN_FAST, s)]


def list_py(n, xs):
    s = 0
    i = 0
    while i < n:
        s += xs[i]
        i += 1
    return s


NESTED_LOCALS = ("n", "t", "i", "j")


def nested_rows():
    n, t, i, j = range(4)
    inner = [(O.FAST_STORE_CONST, (j, 0, 0, 0)),
             *fast_while_lt(j, n, [(O.FAST_INPLACE_CONST, (ADD, t, 1, 0))], "b")]
    return [(O.FAST_STORE_CONST, (t, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, inner, "a"),
            (O.RETURN_FAST, t)]


def nested_py(n):
    t = 0
    i = 0
    while i < n:
        j = 0
        while j < n:
            t += 1
            j += 1
        i += 1
    return t


def run_code(code, ns):
    coro = lib.Expression(code, ns)()
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the program suspended")


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_times(q_fn, p_fn, repeat):
    """The best of `repeat` runs of each side, the two sides taking turns so
    that a change in machine load weighs on both alike."""
    q_best = p_best = float("inf")
    q_result = p_result = None
    for _ in range(repeat):
        elapsed, q_result = timed(q_fn)
        q_best = min(q_best, elapsed)
        elapsed, p_result = timed(p_fn)
        p_best = min(p_best, elapsed)
    return q_best, q_result, p_best, p_result


def main(argv):
    quick = "--quick" in argv
    n = 20000 if quick else 1000000
    side = 30 if quick else 1000
    repeat = 1 if quick else 7
    xs = list(range(n))
    programs = [
        ("integer counting loop", count_rows(), COUNT_LOCALS, {"n": n},
         lambda: count_py(n)),
        ("float accumulation loop", float_rows(), FLOAT_LOCALS, {"n": n},
         lambda: float_py(n)),
        ("list sum by index", list_rows(), LIST_LOCALS, {"n": n, "xs": xs},
         lambda: list_py(n, xs)),
        ("nested loops", nested_rows(), NESTED_LOCALS, {"n": side},
         lambda: nested_py(side)),
    ]
    print("%-26s %12s %12s %8s" % ("program", "qelvani s", "CPython s", "ratio"))
    for name, rows, local, bindings, py in programs:
        nspec = lib.NamespaceSpec(name, local, (), ())
        code = lib.Code(nspec, rows, name, "bench")
        ns = nspec.get_namespace(None)
        for key, value in bindings.items():
            ns.store(key, value)
        try:
            q_time, q_result, p_time, p_result = best_times(
                lambda: run_code(code, ns), py, repeat)
        except SystemError as exc:
            if "is not runnable yet" not in str(exc):
                raise
            print("%-26s cannot run yet: %s" % (name, exc))
            continue
        if q_result != p_result:
            print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
            continue
        print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))


if __name__ == "__main__":
    main(sys.argv[1:])
