"""Times small programs assembled as Code against the same programs written
as plain Python functions, in one process run, and prints both times and the
ratio qelvani/CPython for each.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 bench/run.py [--quick]

A program whose opcodes have no handler in this build is reported as not
runnable yet instead of failing the run.
"""

import sys
import time

import qelvani.lib as lib

O = lib.OpCode


def operand(name):
    return (O.OBJECT_OPERAND, (lib.Operand[name] << 8) | 2)


def compare(name):
    return (O.OBJECT_COMPARE, (lib.Compare[name] << 8) | 2)


ADD, LT = operand("ADD"), compare("LT")


def while_lt(var, limit, body, label):
    """while var < limit: body; var = var + 1 -- as rows with jumps."""
    return [
        (O.LABEL, label + "_top"),
        (O.VAR, var), limit, LT, (O.JUMP_FALSE, label + "_end"),
        *body,
        (O.VAR, var), (O.CONST, 1), ADD, (O.VAR_STORE, var),
        (O.JUMP, label + "_top"),
        (O.LABEL, label + "_end"),
    ]


def count_rows(n):
    return [(O.CONST, 0), (O.VAR_STORE, "i"),
            *while_lt("i", (O.CONST, n), [], "a"),
            (O.VAR, "i"), (O.RETURN, 1)]


def count_py(n):
    i = 0
    while i < n:
        i = i + 1
    return i


def float_rows(n):
    return [(O.CONST, 0.0), (O.VAR_STORE, "acc"), (O.CONST, 0), (O.VAR_STORE, "i"),
            *while_lt("i", (O.CONST, n),
                      [(O.VAR, "acc"), (O.CONST, 1.5), ADD, (O.VAR_STORE, "acc")], "a"),
            (O.VAR, "acc"), (O.RETURN, 1)]


def float_py(n):
    acc = 0.0
    i = 0
    while i < n:
        acc = acc + 1.5
        i = i + 1
    return acc


def list_rows(n):
    return [(O.CONST, 0), (O.VAR_STORE, "s"), (O.CONST, 0), (O.VAR_STORE, "i"),
            *while_lt("i", (O.CONST, n),
                      [(O.VAR, "s"), (O.VAR, "i"), (O.VAR_ITEM, "xs"), ADD,
                       (O.VAR_STORE, "s")], "a"),
            (O.VAR, "s"), (O.RETURN, 1)]


def list_py(n, xs):
    s = 0
    i = 0
    while i < n:
        s = s + xs[i]
        i = i + 1
    return s


def nested_rows(n):
    inner = [(O.CONST, 0), (O.VAR_STORE, "j"),
             *while_lt("j", (O.CONST, n),
                       [(O.VAR, "t"), (O.CONST, 1), ADD, (O.VAR_STORE, "t")], "b")]
    return [(O.CONST, 0), (O.VAR_STORE, "t"), (O.CONST, 0), (O.VAR_STORE, "i"),
            *while_lt("i", (O.CONST, n), inner, "a"),
            (O.VAR, "t"), (O.RETURN, 1)]


def nested_py(n):
    t = 0
    i = 0
    while i < n:
        j = 0
        while j < n:
            t = t + 1
            j = j + 1
        i = i + 1
    return t


def run_code(code, ns):
    coro = lib.Expression(code, ns)()
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the program suspended")


def best_time(fn, repeat):
    best = None
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main(argv):
    quick = "--quick" in argv
    n = 20000 if quick else 1000000
    side = 30 if quick else 1000
    repeat = 1 if quick else 5
    xs = list(range(n))
    programs = [
        ("integer counting loop", count_rows(n), ("i",), {}, lambda: count_py(n)),
        ("float accumulation loop", float_rows(n), ("acc", "i"), {}, lambda: float_py(n)),
        ("list sum by index", list_rows(n), ("s", "i", "xs"), {"xs": xs},
         lambda: list_py(n, xs)),
        ("nested loops", nested_rows(side), ("t", "i", "j"), {}, lambda: nested_py(side)),
    ]
    print("%-26s %12s %12s %8s" % ("program", "qelvani s", "CPython s", "ratio"))
    for name, rows, local, bindings, py in programs:
        nspec = lib.NamespaceSpec(name, local, (), ())
        code = lib.Code(nspec, rows, name, "bench")
        ns = nspec.get_namespace(None)
        for key, value in bindings.items():
            ns.store(key, value)
        try:
            q_time, q_result = best_time(lambda: run_code(code, ns), repeat)
        except SystemError as exc:
            if "is not runnable yet" not in str(exc):
                raise
            print("%-26s cannot run yet: %s" % (name, exc))
            continue
        p_time, p_result = best_time(py, repeat)
        if q_result != p_result:
            print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
            continue
        print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))


if __name__ == "__main__":
    main(sys.argv[1:])
