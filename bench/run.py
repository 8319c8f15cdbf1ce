"""Times small programs assembled as Code against the same programs written
as plain Python functions, in one process run, and prints both times and the
ratio qelvani/CPython for each, one line per program.

The programs are assembled the way a compiler emits a function's locals:
fast slots, the fused compare-and-branch, in-place and item-load opcodes,
with the arguments bound in their slots before the run. Every loop is a
loop extent (PUSH_LOOP ... CONTINUE ... POP_LOOP) as a compiler emits it:
the continue polls, so a long run can be interrupted like the host's loops,
whose backward jumps poll too. The extent programs put a try (taken without
a raise, and raising and catching each time), a with-block over a plain
context manager, or break and continue into such a loop. The for-each
programs sum a list of ints and the items of a host generator, each item
stored into a fast slot by the for-each step that CONTINUE runs fused,
against a Python `for` over the same list or a same generator. The call
programs call compiled functions the way a compiler emits the calls: the callee in a
fast slot (CALL_FAST, CALL_FAST_NAMES, CALL_FAST_STAR), a method of an
object in a fast slot (CALL_FAST_ATTR), also at one site fed objects of
nine classes in turn, a builtin method of a dict in a fast slot (d.get),
a function finding itself in its own
local slot for recursion, and TAIL_CALL_FAST for a self tail call; one
program awaits a compiled coroutine function from a compiled coroutine
(10^5 awaits, each body running inline as a frame) against a Python
`async def` awaiting another. The Python side is the same algorithm with
the same calls. The generator program passes 10^5 values up a chain of
compiled generators each delegating to the next with YIELD_FROM, ten deep,
to a compiled for-each, against the same chain of Python generators with
`yield from` under a Python for; another sums the items of one compiled
generator with a compiled for-each, each step splicing the generator's span
onto the loop's chain, against a Python generator under a Python for. The
async program consumes a compiled async generator with
`async for` in an asyncio task, against a Python async generator consumed
the same way. Each time is the best of a few runs, the two sides taking
turns.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 bench/run.py [--quick] [--continuations] [--programs] [--classes] [--matcher]

After the cliff table (below) come the program tables (bench/programs.py,
compiled into rows by bench/rows.py): ordinary programs (a sieve, bubble
sort, matrix multiply, mandelbrot, n-body over a plain and a __slots__
class, a word histogram, string building by += at 10k and 50k words, an
f-string table) and generic-opcode loops (counting, accumulating, comparing,
item and attribute reads and in-place updates, a method call, a megamorphic
method site). Each is compiled twice, into the rows a simple compiler emits
(every operand pushed, the generic opcodes) and into the fused rows a good
one emits; each form runs with and without cache slots (the "nc" columns),
and every form's result is checked against the Python function's before it
is timed. A column gives the form's time over Python's, a geomean line
closes each table, and a last check prints the change of
sys.getallocatedblocks() over a loop of in-place updates of a slot's sole
int and float.

    --quick          small sizes and one run each (a few seconds)
    --continuations  the continuation table, after the first
    --programs       the program tables only
    --classes        the class-program table only
    --matcher        the matcher table only (bench/matcher.py), which
                     otherwise closes the default run

After the first table (and the continuation table) comes the cliff table:
single operations that programs written with classes, closures and
generators lean on, each in a loop compiled from Python by bench/pycomp.py
(fused rows, cache slots) against CPython running the same source: a
constructor call with a compiled __init__, a + b, a == b, a < b and a[i]
on instances whose special methods are compiled, a call leaving a defaulted
argument out, host sum, list, str.join and zip stepping compiled
generators, calls of a module-level function and a builtin method. Where a
row names a second source, its "vs here" column is the row's time over that
source compiled the same way (a.add(b) for a + b, f(i, 1) for f(i)).

After the program tables comes the class-program table
(bench/oo_programs.py): a task scheduler, an n-body over a vector class
with operators, a recursive-descent parser that reports errors by raising,
closures and lambdas, a generator pipeline consumed by host code, a
recursive serializer and a KeyError-driven lookup loop, each a Python
module compiled by bench/pycomp.py into the four forms of the program
tables, checked against CPython running the same source and timed against
it.

With --continuations a second table follows: a shift captured and its
continuation invoked once per pass against a plain compiled call in the
same loop, a producer written with shift and reset against a Python
generator, an escape through an undelimited continuation out of a call
chain twenty deep against raising and catching an exception in Python, and
the time of one capture ten frames above its prompt under chains 10, 100
and 1000 frames deep.
"""

import asyncio
import math
import os
import sys
import time

import qelvani.lib as lib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import constructs  # noqa: E402
import oo_programs  # noqa: E402
import programs as progs  # noqa: E402
import pycomp  # noqa: E402
import rows as progrows  # noqa: E402

O = lib.OpCode
ADD = lib.Operand.ADD
LT = lib.Compare.LT


def fast_while_lt(var, limit, body, label):
    """while var < limit: body; var += 1 -- over fast slots, as a compiler
    emits it for function locals: a loop extent whose head is one fused
    compare-and-branch, the in-place increment of the slot and a continue,
    which polls, so that a signal or another thread gets through. A failed
    test leaves by a jump to the pop, the loop still enabled: its result is
    None (the value of the last continue), and the statement drops it."""
    return [
        (O.PUSH_LOOP, None),
        (O.CHECK_COMPARE_FAST, (LT, var, limit, label + "_end")),
        *body,
        (O.FAST_INPLACE_CONST, (ADD, var, 1, 0)),
        (O.CONTINUE, 0),
        (O.LABEL, label + "_end"),
        (O.POP_LOOP, None),
        (O.POP, 1),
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


# The extent programs: a loop left by a break with its value, try, raise and
# with extents inside a loop, and a loop with break and continue, against
# the same statements in Python.
GE = lib.Compare.GE
LE = lib.Compare.LE
BIT_AND = lib.Operand.BIT_AND

BREAK_LOCALS = ("n", "i")


def break_rows():
    # (loop (when (>= i n) (break i)) (incf i) (continue)) -- the loop's
    # value is the break's, returned as the function's value
    n, i = range(2)
    return [(O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (GE, i, n, "body")),
            (O.FAST, i), (O.BREAK, 1),
            (O.LABEL, "body"),
            (O.FAST_INPLACE_CONST, (ADD, i, 1, 0)),
            (O.CONTINUE, 0),
            (O.POP_LOOP, None),
            (O.RETURN, 1)]


TRY_LOCALS = ("n", "acc", "i")


def try_rows():
    # (while (< i n) (try (incf acc i) (except ValueError (setq acc -1)))
    #   (incf i)); the body's value is the try form's, dropped as a statement
    n, acc, i = range(3)
    body = [(O.PUSH_TRY, "handler"),
            (O.FAST, i), (O.FAST_INPLACE, (ADD, acc, 0, 0)), (O.FAST, acc),
            (O.CLEAR_TRY, None),
            (O.JUMP, "tried"),
            (O.LABEL, "handler"),
            (O.CONST, ValueError), (O.CHECK_EXCEPTION, "other"),
            (O.FAST_STORE_CONST, (acc, -1, 0, 0)), (O.CONST, None),
            (O.JUMP, "tried"),
            (O.LABEL, "other"),
            (O.RAISE, 0),
            (O.LABEL, "tried"),
            (O.POP_TRY, None),
            (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"),
            (O.RETURN_FAST, acc)]


def try_py(n):
    acc = 0
    i = 0
    while i < n:
        try:
            acc += i
        except ValueError:
            acc = -1
        i += 1
    return acc


def raise_rows():
    # (while (< i n) (try (raise ValueError) (except ValueError (incf acc)))
    #   (incf i))
    n, acc, i = range(3)
    body = [(O.PUSH_TRY, "handler"),
            (O.CONST, ValueError), (O.RAISE, 1),
            (O.CLEAR_TRY, None),
            (O.JUMP, "tried"),
            (O.LABEL, "handler"),
            (O.CONST, ValueError), (O.CHECK_EXCEPTION, "other"),
            (O.FAST_INPLACE_CONST, (ADD, acc, 1, 0)), (O.CONST, None),
            (O.JUMP, "tried"),
            (O.LABEL, "other"),
            (O.RAISE, 0),
            (O.LABEL, "tried"),
            (O.POP_TRY, None),
            (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"),
            (O.RETURN_FAST, acc)]


def raise_py(n):
    acc = 0
    i = 0
    while i < n:
        try:
            raise ValueError
        except ValueError:
            acc += 1
        i += 1
    return acc


class Manager:
    """A plain context manager: its enter gives itself, its exit lets any
    exception pass."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        return None


WITH_LOCALS = ("n", "cm", "acc", "i")


def with_rows():
    # (while (< i n) (with cm (incf acc)) (incf i)); the body's value is the
    # with form's, dropped as a statement
    n, cm, acc, i = range(4)
    body = [(O.FAST, cm), (O.PUSH_WITH, None),
            (O.FAST_INPLACE_CONST, (ADD, acc, 1, 0)), (O.FAST, acc),
            (O.POP_WITH, None),
            (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"),
            (O.RETURN_FAST, acc)]


def with_py(n, cm):
    acc = 0
    i = 0
    while i < n:
        with cm:
            acc += 1
        i += 1
    return acc


JUMPS_LOCALS = ("n", "acc", "i")


def jumps_rows():
    # (loop (incf i) (when (logand i 1) (continue)) (when (> i n) (break))
    #   (incf acc i) (continue))
    n, acc, i = range(3)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.PUSH_LOOP, None),
            (O.FAST_INPLACE_CONST, (ADD, i, 1, 0)),
            (O.FAST_OPERAND_CONST, (BIT_AND, i, 1, 0)),
            (O.JUMP_FALSE, "even"),
            (O.CONTINUE, 0),
            (O.LABEL, "even"),
            (O.CHECK_COMPARE_FAST, (LE, i, n, "out")),
            (O.FAST, i), (O.FAST_INPLACE, (ADD, acc, 0, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "out"),
            (O.BREAK, 0),
            (O.POP_LOOP, None),
            (O.POP, 1),
            (O.RETURN_FAST, acc)]


def jumps_py(n):
    acc = 0
    i = 0
    while True:
        i += 1
        if i & 1:
            continue
        if i > n:
            break
        acc += i
    return acc


# Compiled functions. Each names its locals in slot order, formals first; a
# function that calls itself also names itself, so that every call finds it
# in that slot.
SUB = lib.Operand.SUBTRACT
LT_CONST = LT | 0x20  # the right operand is a constant


# The generic-opcode loops: the same kind of loops written with the plain
# stack, variable and elector-site opcodes instead of the fused ones.
STACK_LOCALS = ("n", "s", "i")


def stack_rows():
    """while i < n: s = s + i; i = i + 1 -- stack pushes, the counted
    compare-and-branch, the stack add and stores."""
    n, s, i = range(3)
    return [(O.FAST_STORE_CONST, (s, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.PUSH_LOOP, None),
            (O.FAST, i), (O.FAST, n), (O.CHECK_COMPARE, (LT, 2, "end", 0)),
            (O.FAST, s), (O.FAST, i), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, s),
            (O.FAST, i), (O.CONST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.FAST_STORE, i),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
            (O.RETURN_FAST, s)]


def stack_py(n):
    s = 0
    i = 0
    while i < n:
        s = s + i
        i = i + 1
    return s


VARS_LOCALS = ("n", "i")


def vars_rows():
    """while i < n: i += 1 -- by name: variable loads, the pushing
    comparison, a conditional jump and the named in-place update."""
    return [(O.FAST_STORE_CONST, (1, 0, 0, 0)),
            (O.PUSH_LOOP, None),
            (O.VAR, "i"), (O.VAR, "n"), (O.OBJECT_COMPARE, (LT << 8) | 2), (O.JUMP_FALSE, "end"),
            (O.VAR_INPLACE_CONST, (ADD, "i", 1, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_LOOP, None), (O.POP, 1),
            (O.RETURN_FAST, 1)]


OPERAND_LOCALS = ("n", "s", "i")


def operand_rows():
    """while i < n: s = i * 3 + 1; i += 1 -- fast op constant, then stack
    top op constant."""
    n, s, i = range(3)
    return [(O.FAST_STORE_CONST, (s, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST_OPERAND_CONST, (lib.Operand.MULTIPLY, i, 3, 0)),
                                  (O.OBJECT_OPERAND_CONST, (ADD, 1, 0, 0)),
                                  (O.FAST_STORE, s)], "a"),
            (O.RETURN_FAST, s)]


def operand_py(n):
    s = 0
    i = 0
    while i < n:
        s = i * 3 + 1
        i += 1
    return s


def compiled(name, local, formals, rows):
    """The function a compiler's function form makes: a FunctionSpec of the
    name, formals and code, instantiated under an empty namespace."""
    nspec = lib.NamespaceSpec(name, local, (), ())
    spec = lib.FunctionSpec(name, lib.FormalsSpec(*formals),
                            lib.Code(nspec, rows, name, "bench"))
    return spec(None, lib.NamespaceSpec(None, (), (), ()).get_namespace(None))


def fib_function():
    # (defun fib (n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
    n, fib = range(2)
    return compiled("fib", ("n", "fib"), (("n",),), [
        (O.CHECK_COMPARE_FAST, (LT_CONST, n, 2, "recur")),
        (O.RETURN_FAST, n),
        (O.LABEL, "recur"),
        (O.FAST_OPERAND_CONST, (SUB, n, 1, 0)),
        (O.CALL_FAST, (fib, 1, 0, 0)),
        (O.FAST_OPERAND_CONST, (SUB, n, 2, 0)),
        (O.CALL_FAST, (fib, 1, 0, 0)),
        (O.OBJECT_OPERAND, (ADD << 8) | 2),
        (O.RETURN, 1),
    ])


FIB_LOCALS = ("n", "fib")


def fib_rows():
    n, fib = range(2)
    return [(O.FAST, n), (O.CALL_FAST, (fib, 1, 0, 0)), (O.RETURN, 1)]


def fib_py(n):
    if n < 2:
        return n
    return fib_py(n - 1) + fib_py(n - 2)


def add_function():
    # (defun add (a b) (+ a b))
    return compiled("add", ("a", "b"), (("a", "b"),), [
        (O.FAST_OPERAND_FAST, (ADD, 0, 1, 0)), (O.RETURN, 1)])


CALL_LOCALS = ("n", "f", "acc", "i")


def call_rows():
    # (while (< i n) (setq acc (f acc i)) (incf i))
    n, f, acc, i = range(4)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST2, (acc, i, 0, 0)), (O.CALL_FAST, (f, 2, 0, 0)),
                                  (O.FAST_STORE, acc)], "a"),
            (O.RETURN_FAST, acc)]


def add_py(a, b):
    return a + b


def call_py(n):
    acc = 0
    i = 0
    while i < n:
        acc = add_py(acc, i)
        i += 1
    return acc


def scale_function():
    # (defun scale (a &key (by 1)) (+ a by))
    return compiled("scale", ("a", "by"), (("a",), None, None, ("by",)), [
        (O.FAST_OPERAND_FAST, (ADD, 0, 1, 0)), (O.RETURN, 1)])


def kwd_rows():
    # (while (< i n) (setq acc (f acc :by i)) (incf i))
    n, f, acc, i = range(4)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST2, (acc, i, 0, 0)),
                                  (O.CALL_FAST_NAMES, (f, ("by",), 1, 0)),
                                  (O.FAST_STORE, acc)], "a"),
            (O.RETURN_FAST, acc)]


def scale_py(a, *, by=1):
    return a + by


def kwd_py(n):
    acc = 0
    i = 0
    while i < n:
        acc = scale_py(acc, by=i)
        i += 1
    return acc


def step_function():
    # a method: (defun step (self x) (+ x (. self k)))
    return compiled("step", ("self", "x"), (("self", "x"),), [
        (O.FAST, 1), (O.FAST_ATTR, (0, "k", 0, 0)), (O.OBJECT_OPERAND, (ADD << 8) | 2),
        (O.RETURN, 1)])


def counter_class(step):
    return type("Counter", (), {"k": 1, "step": step})


class CounterPy:
    k = 1

    def step(self, x):
        return x + self.k


METHOD_LOCALS = ("n", "obj", "acc", "i")


def method_rows():
    # (while (< i n) (setq acc (. obj (step acc))) (incf i))
    n, obj, acc, i = range(4)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST, acc), (O.CALL_FAST_ATTR, (obj, "step", 1, 0)),
                                  (O.FAST_STORE, acc)], "a"),
            (O.RETURN_FAST, acc)]


def method_py(n, obj):
    acc = 0
    i = 0
    while i < n:
        acc = obj.step(acc)
        i += 1
    return acc


BUILTIN_LOCALS = ("n", "d", "acc", "i")


def builtin_rows():
    # (while (< i n) (setq acc (. d (get i))) (incf i)): a builtin method of
    # an object in a fast slot
    n, d, acc, i = range(4)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST, i), (O.CALL_FAST_ATTR, (d, "get", 1, 0)),
                                  (O.FAST_STORE, acc)], "a"),
            (O.RETURN_FAST, acc)]


def builtin_py(n, d):
    acc = 0
    i = 0
    while i < n:
        acc = d.get(i)
        i += 1
    return acc


MEGA_LOCALS = ("n", "objs", "acc", "i", "o")


def mega_rows():
    # (while (< i n) (setq o (item objs (% i 9))) (setq acc (. o (step acc))) (incf i)):
    # one call site fed instances of nine classes in turn
    n, objs, acc, i, o = range(5)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST, objs), (O.FAST, i), (O.CONST, 9),
                                  (O.OBJECT_OPERAND, (lib.Operand.MODULO << 8) | 2),
                                  (O.ITEM, 0), (O.FAST_STORE, o), (O.FAST, acc),
                                  (O.CALL_FAST_ATTR, (o, "step", 1, 0)), (O.FAST_STORE, acc)],
                          "a"),
            (O.RETURN_FAST, acc)]


def mega_py(n, objs):
    acc = 0
    i = 0
    while i < n:
        o = objs[i % 9]
        acc = o.step(acc)
        i += 1
    return acc


STAR_LOCALS = ("n", "f", "args", "acc", "i")
STAR_ARGS = 1  # a positional iterable is on the stack


def star_rows():
    # (while (< i n) (incf acc (apply f args)) (incf i))
    n, f, args, acc, i = range(5)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST, args), (O.CALL_FAST_STAR, (f, STAR_ARGS, 0, 0)),
                                  (O.FAST_INPLACE, (ADD, acc, 0, 0))], "a"),
            (O.RETURN_FAST, acc)]


def star_py(n, args):
    acc = 0
    i = 0
    while i < n:
        acc += add_py(*args)
        i += 1
    return acc


AWAIT_LOCALS = ("n", "f", "acc", "i")


def await_rows():
    # (while (< i n) (setq acc (await (f acc i))) (incf i)): the callee is a
    # compiled coroutine function, whose body runs inline as a frame of the
    # awaiting coroutine's drive
    n, f, acc, i = range(4)
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, [(O.FAST2, (acc, i, 0, 0)), (O.CALL_FAST, (f, 2, 0, 0)),
                                  (O.AWAIT, 1), (O.FAST_STORE, acc)], "a"),
            (O.RETURN_FAST, acc)]


async def add_async(a, b):
    return a + b


async def await_py_body(n):
    acc = 0
    i = 0
    while i < n:
        acc = await add_async(acc, i)
        i += 1
    return acc


def await_py(n):
    """The Python coroutine driven the way the compiled one is: sent None
    until it returns."""
    coro = await_py_body(n)
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def loop_function():
    # (defun loop (i n) (if (< i n) (loop (+ i 1) n) i)), the call in tail
    # position
    i, n, loop = range(3)
    return compiled("loop", ("i", "n", "loop"), (("i", "n"),), [
        (O.CHECK_COMPARE_FAST, (LT, i, n, "done")),
        (O.FAST_OPERAND_CONST, (ADD, i, 1, 0)),
        (O.FAST, n),
        (O.TAIL_CALL_FAST, (loop, 2, 0, 0)),
        (O.LABEL, "done"),
        (O.RETURN_FAST, i),
    ])


TAIL_LOCALS = ("n", "loop")


def tail_rows():
    n, loop = range(2)
    return [(O.CONST, 0), (O.FAST, n), (O.CALL_FAST, (loop, 2, 0, 0)), (O.RETURN, 1)]


# The async program: an async generator consumed by `async for` in an
# asyncio task. The compiled generator yields its loop counter from a loop
# extent; the task steps it through the awaitables of __anext__, as it steps
# the Python async generator on the other side.
AGEN_LOCALS = ("n", "i")


def agen_function():
    # (defgen count-up (n) (let ((i 0)) (while (< i n) (yield i) (+= i 1))))
    n, i = range(2)
    return compiled("count_up", AGEN_LOCALS, (("n",),), [
        (O.FAST_STORE_CONST, (i, 0, 0, 0)),
        *fast_while_lt(i, n, [(O.YIELD_FAST, i), (O.POP, 1)], "a"),
        (O.RETURN_CONST, None),
    ])


async def agen_py(n):
    i = 0
    while i < n:
        yield i
        i += 1


FOREACH_LOCALS = ("n", "xs", "s", "x")


def foreach_rows(source):
    # (for x <source> (incf s x)): the items stored into the fast slot of x
    # by the for-each step, which CONTINUE runs fused with the next pass.
    n, xs, s, x = range(4)
    return [(O.FAST_STORE_CONST, (s, 0, 0, 0)), *source, (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "end", 0, 0)),
            (O.FAST, x), (O.FAST_INPLACE, (ADD, s, 0, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "end"), (O.POP_FOREACH, None), (O.POP, 1),
            (O.RETURN_FAST, s)]


def foreach_list_rows():
    return foreach_rows([(O.FAST, 1)])


def foreach_py(xs):
    s = 0
    for x in xs:
        s += x
    return s


def counting_gen(n):
    i = 0
    while i < n:
        yield i
        i += 1


def foreach_gen_rows():
    # xs holds the generator's function, called for a fresh generator.
    return foreach_rows([(O.CALL_FAST, (1, 0, 0, 0))])


async def agen_sum(agen):
    total = 0
    async for x in agen:
        total += x
    return total


def agen_in_task(loop, make, n):
    """The sum of the generator's items, consumed in a task of the loop."""
    return loop.run_until_complete(loop.create_task(agen_sum(make(n))))


def async_programs(n, loop):
    """The async programs: (name, qelvani side, Python side) each, run as
    tasks of `loop`; the generator function is made here, so a build without
    generators fails in one place."""
    count_up = agen_function()
    return [
        ("async for over a generator", lambda: agen_in_task(loop, count_up, n),
         lambda: agen_in_task(loop, agen_py, n)),
    ]


# The generator programs: compiled generators delegating to each other with
# YIELD_FROM, consumed by a compiled for-each, against Python generators
# delegating with `yield from` and consumed by a Python for.
YF_DEPTH = 10


def leaf_function():
    # (defgen leaf (n) (while (< i n) (yield i) (incf i)))
    n, i = range(2)
    return compiled("leaf", ("n", "i"), (("n",),), [
        (O.FAST_STORE_CONST, (i, 0, 0, 0)),
        *fast_while_lt(i, n, [(O.FAST, i), (O.YIELD, 1), (O.POP, 1)], "a"),
        (O.RETURN_CONST, None)])


def relay_function():
    # (defgen relay (g) (yield-from g))
    return compiled("relay", ("g",), (("g",),), [
        (O.FAST, 0), (O.YIELD_FROM, None), (O.RETURN_CONST, None)])


YF_LOCALS = ("n", "leaf", "relay", "g", "s", "x", "k")


def yf_chain_rows():
    # (let ((g (leaf n))) (dotimes (k depth) (setq g (relay g)))
    #   (for-each (x g) (incf s x)) s)
    n, leaf, relay, g, s, x, k = range(7)
    return [(O.FAST, n), (O.CALL_FAST, (leaf, 1, 0, 0)), (O.FAST_STORE, g),
            (O.FAST_STORE_CONST, (k, 0, 0, 0)),
            (O.PUSH_LOOP, None),
            (O.CHECK_COMPARE_FAST, (LT_CONST, k, YF_DEPTH, "built")),
            (O.FAST, g), (O.CALL_FAST, (relay, 1, 0, 0)), (O.FAST_STORE, g),
            (O.FAST_INPLACE_CONST, (ADD, k, 1, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "built"),
            (O.POP_LOOP, None), (O.POP, 1),
            (O.FAST_STORE_CONST, (s, 0, 0, 0)),
            (O.FAST, g), (O.PUSH_FOREACH, None),
            (O.ITER_NEXT_STORE_FAST, (x, "done", 0, 0)),
            (O.FAST, x), (O.FAST_INPLACE, (ADD, s, 0, 0)),
            (O.CONTINUE, 0),
            (O.LABEL, "done"),
            (O.POP_FOREACH, None), (O.POP, 1),
            (O.RETURN_FAST, s)]


def leaf_py(n):
    i = 0
    while i < n:
        yield i
        i += 1


def relay_py(g):
    yield from g


def yf_chain_py(n):
    g = leaf_py(n)
    for _ in range(YF_DEPTH):
        g = relay_py(g)
    s = 0
    for x in g:
        s += x
    return s


def foreach_compiled_gen_rows():
    # xs holds the compiled generator function, called with n for a fresh
    # generator, whose span stays spliced on the loop's chain between steps.
    return foreach_rows([(O.FAST, 0), (O.CALL_FAST, (1, 1, 0, 0))])


def generator_programs(n, items=None):
    """The generator programs, each as in main's table; the generator
    functions are made here, so a build without them fails in one place.
    The delegation chain passes n values, the plain generator `items` (n
    when not given)."""
    items = n if items is None else items
    return [
        ("yield-from chain %d deep" % YF_DEPTH, yf_chain_rows(), YF_LOCALS,
         {"n": n, "leaf": leaf_function(), "relay": relay_function()},
         lambda: yf_chain_py(n)),
        ("for-each over compiled gen", foreach_compiled_gen_rows(), FOREACH_LOCALS,
         {"n": items, "xs": agen_function()}, lambda: foreach_py(counting_gen(items))),
    ]


# ---------------------------------------------------------------------------
# Continuation programs

SHIFT_LOCALS = ("n", "f", "acc", "i", "k")


def shift_call_rows():
    # (while (< i n) (setq acc (+ acc (reset (shift k (k i))))) (incf i)):
    # one capture and one invocation (in place) per pass.
    n, f, acc, i, k = range(5)
    body = [(O.PUSH_PROMPT, 1), (O.PUSH_SHIFT, 1), (O.FAST_STORE, k), (O.FAST2, (k, i, 0, 0)), (O.CALL, 1),
            (O.POP_SHIFT, None), (O.POP_PROMPT, None), (O.FAST_INPLACE, (ADD, acc, 0, 0))]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"), (O.RETURN_FAST, acc)]


def plain_call_rows():
    # The same loop with a plain compiled call (f acc i) in place of the reset.
    n, f, acc, i, k = range(5)
    body = [(O.FAST2, (acc, i, 0, 0)), (O.CALL_FAST, (f, 2, 0, 0)), (O.FAST_STORE, acc)]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"), (O.RETURN_FAST, acc)]


PRODUCER_LOCALS = ("n", "acc", "i", "k", "v")


def producer_rows(keep_k=False):
    # A producer written with shift and reset: each shift hands i + 1 out of
    # the reset and keeps k; the consumer adds it and calls k to get the
    # next one, until the reset ends with 0. Both loops are loop extents, so
    # that a long run polls. The call is k's last use: the consumer takes k
    # out of its slot for it, as a compiler does with a variable's last use,
    # so the continuation is known to be resumed once. `keep_k` leaves k in
    # its slot instead, where a second call could still use it.
    n, acc, i, k, v = range(5)
    produce = [(O.PUSH_SHIFT, 1), (O.FAST_STORE, k), (O.FAST_OPERAND_CONST, (ADD, i, 1, 0)), (O.POP_SHIFT, None),
               (O.POP, 1)]
    consume = [(O.PUSH_LOOP, None), (O.FAST, v), (O.JUMP_FALSE, "c_end"), (O.FAST, v),
               (O.FAST_INPLACE, (ADD, acc, 0, 0)), (O.FAST if keep_k else O.FAST_TAKE, k), (O.CONST, None),
               (O.CALL, 1), (O.FAST_STORE, v),
               (O.CONTINUE, 0), (O.LABEL, "c_end"), (O.POP_LOOP, None), (O.POP, 1)]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            (O.PUSH_PROMPT, 1), *fast_while_lt(i, n, produce, "p"), (O.CONST, 0), (O.POP_PROMPT, None),
            (O.FAST_STORE, v), *consume, (O.RETURN_FAST, acc)]


def producer_py(n):
    def produce():
        for i in range(n):
            yield i + 1
    acc = 0
    for v in produce():
        acc += v
    return acc


ESCAPE_DEPTH = 20
ESCAPE_LOCALS = ("n", "d", "acc", "i", "k")


def escape_function():
    # (defun d (k m) (if (< m 1) (k 1) (d k (- m 1))))
    k, m, d = range(3)
    return compiled("d", ("k", "m", "d"), (("k", "m"),), [
        (O.CHECK_COMPARE_FAST, (LT_CONST, m, 1, "recur")),
        (O.FAST, k), (O.CONST, 1), (O.CALL, 1), (O.RETURN, 1),
        (O.LABEL, "recur"),
        (O.FAST, k), (O.FAST_OPERAND_CONST, (SUB, m, 1, 0)), (O.CALL_FAST, (d, 2, 0, 0)), (O.RETURN, 1),
    ])


def escape_rows():
    # (while (< i n) (incf acc (call/cc (lambda (k) (d k 20)))) (incf i))
    n, d, acc, i, k = range(5)
    body = [(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, k), (O.FAST, k), (O.CONST, ESCAPE_DEPTH),
            (O.CALL_FAST, (d, 2, 0, 0)), (O.POP_CC, None), (O.FAST_INPLACE, (ADD, acc, 0, 0))]
    return [(O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
            *fast_while_lt(i, n, body, "a"), (O.RETURN_FAST, acc)]


class Escape(Exception):
    pass


def escape_py(n):
    def d(m):
        if m < 1:
            raise Escape
        d(m - 1)
    acc = 0
    for _ in range(n):
        try:
            d(ESCAPE_DEPTH)
        except Escape:
            acc += 1
    return acc


CAPTURE_LOCALS = ("n", "deep", "m")


def capture_functions():
    # (defun chain (j) (if (< j 1) (shift k 1) (chain (- j 1)))): ten frames
    # between the shift and its prompt.
    j, chain = range(2)
    chain_fn = compiled("chain", ("j", "chain"), (("j",),), [
        (O.CHECK_COMPARE_FAST, (LT_CONST, j, 1, "recur")),
        (O.PUSH_SHIFT, 1), (O.POP, 1), (O.CONST, 1), (O.POP_SHIFT, None), (O.RETURN, 1),
        (O.LABEL, "recur"),
        (O.FAST_OPERAND_CONST, (SUB, j, 1, 0)), (O.CALL_FAST, (chain, 1, 0, 0)), (O.RETURN, 1),
    ])
    # (defun deep (n m) (if (< m 1) (loop n times (reset (chain 10))) (deep n (- m 1))))
    n, m, deep, acc, i = range(5)
    loop_body = [(O.PUSH_PROMPT, 1), (O.CONST, chain_fn), (O.CONST, 10), (O.CALL, 1), (O.POP_PROMPT, None),
                 (O.FAST_INPLACE, (ADD, acc, 0, 0))]
    deep_fn = compiled("deep", ("n", "m", "deep", "acc", "i"), (("n", "m"),), [
        (O.CHECK_COMPARE_FAST, (LT_CONST, m, 1, "recur")),
        (O.FAST_STORE_CONST, (acc, 0, 0, 0)), (O.FAST_STORE_CONST, (i, 0, 0, 0)),
        *fast_while_lt(i, n, loop_body, "a"), (O.RETURN_FAST, acc),
        (O.LABEL, "recur"),
        (O.FAST, n), (O.FAST_OPERAND_CONST, (SUB, m, 1, 0)), (O.CALL_FAST, (deep, 2, 0, 0)), (O.RETURN, 1),
    ])
    return deep_fn


def capture_rows():
    n, deep, m = range(3)
    return [(O.FAST2, (n, m, 0, 0)), (O.CALL_FAST, (deep, 2, 0, 0)), (O.RETURN, 1)]


def continuation_report(n, repeat):
    """The continuation figures: capture and invoke against a plain compiled
    call, a shift/reset producer and an undelimited escape against their
    Python counterparts, and the capture cost under chains of growing depth."""
    print("continuations")
    add = add_function()
    sc, sns = prepared("shift", shift_call_rows(), SHIFT_LOCALS, {"n": n, "f": add})
    pc, pns = prepared("plain", plain_call_rows(), SHIFT_LOCALS, {"n": n, "f": add})
    q_time, q_result, p_time, p_result = best_times(lambda: run_code(sc, sns), lambda: run_code(pc, pns), repeat)
    print("%-26s %12.4f %12.4f %8.2f  (against a compiled call)" % ("shift+invoke per pass", q_time, p_time,
                                                                      q_time / p_time))
    for name, rows, local, bindings, py in [
            ("shift/reset producer", producer_rows(), PRODUCER_LOCALS, {"n": n}, lambda: producer_py(n)),
            ("producer, k kept", producer_rows(True), PRODUCER_LOCALS, {"n": n}, lambda: producer_py(n)),
            ("call/cc escape depth %d" % ESCAPE_DEPTH, escape_rows(), ESCAPE_LOCALS,
             {"n": n // 10, "d": escape_function()}, lambda: escape_py(n // 10))]:
        code, ns = prepared(name, rows, local, bindings)
        q_time, q_result, p_time, p_result = best_times(lambda: run_code(code, ns), py, repeat)
        if q_result != p_result:
            print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
            continue
        print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 5000))
    try:
        deep = capture_functions()
        for depth in (10, 100, 1000):
            code, ns = prepared("capture", capture_rows(), CAPTURE_LOCALS,
                                {"n": n // 10, "deep": deep, "m": depth})
            best = min(timed(lambda: run_code(code, ns))[0] for _ in range(repeat))
            print("%-26s %12.4f %12s per capture %.2f us" % ("capture under %d frames" % depth, best, "",
                                                           best / (n // 10) * 1e6))
    finally:
        sys.setrecursionlimit(old)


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


def call_programs(n, fib_n):
    """The call programs, each as in main's table; the functions and the
    class are made here, so a build without them fails in one place."""
    step = step_function()
    counter = counter_class(step)()
    return [
        ("recursive fib(%d)" % fib_n, fib_rows(), FIB_LOCALS,
         {"n": fib_n, "fib": fib_function()}, lambda: fib_py(fib_n)),
        ("calls of a 2-arg function", call_rows(), CALL_LOCALS, {"n": n, "f": add_function()},
         lambda: call_py(n)),
        ("keyword-argument calls", kwd_rows(), CALL_LOCALS, {"n": n, "f": scale_function()},
         lambda: kwd_py(n)),
        ("method calls", method_rows(), METHOD_LOCALS, {"n": n, "obj": counter},
         lambda: method_py(n, CounterPy())),
        ("builtin method calls", builtin_rows(), BUILTIN_LOCALS, {"n": n, "d": {1: "one"}},
         lambda: builtin_py(n, {1: "one"})),
        ("megamorphic method calls", mega_rows(), MEGA_LOCALS,
         {"n": n, "objs": [counter_class(step)() for _ in range(9)]},
         lambda: mega_py(n, [type("C", (CounterPy,), {})() for _ in range(9)])),
        ("star-args calls", star_rows(), STAR_LOCALS,
         {"n": n, "f": add_function(), "args": (1, 2)}, lambda: star_py(n, (1, 2))),
        ("self tail calls vs while", tail_rows(), TAIL_LOCALS, {"n": n, "loop": loop_function()},
         lambda: count_py(n)),
        ("compiled coroutine awaits", await_rows(), AWAIT_LOCALS,
         {"n": n // 10, "f": add_function()}, lambda: await_py(n // 10)),
    ]


def loop_programs(n, side, raises, xs, cm):
    """The loop and extent programs: (name, rows, locals, bindings, Python
    side) each; the nested loops run side * side steps, the raising loop
    `raises` steps, the others n."""
    return [
        ("integer counting loop", count_rows(), COUNT_LOCALS, {"n": n},
         lambda: count_py(n)),
        ("float accumulation loop", float_rows(), FLOAT_LOCALS, {"n": n},
         lambda: float_py(n)),
        ("list sum by index", list_rows(), LIST_LOCALS, {"n": n, "xs": xs},
         lambda: list_py(n, xs)),
        ("nested loops", nested_rows(), NESTED_LOCALS, {"n": side},
         lambda: nested_py(side)),
        ("loop left by a break", break_rows(), BREAK_LOCALS, {"n": n},
         lambda: count_py(n)),
        ("try without raise in loop", try_rows(), TRY_LOCALS, {"n": n},
         lambda: try_py(n)),
        ("raise and catch in loop", raise_rows(), TRY_LOCALS, {"n": raises},
         lambda: raise_py(raises)),
        ("with block in loop", with_rows(), WITH_LOCALS, {"n": n, "cm": cm},
         lambda: with_py(n, cm)),
        ("break and continue", jumps_rows(), JUMPS_LOCALS, {"n": n},
         lambda: jumps_py(n)),
        ("for-each sum of a list", foreach_list_rows(), FOREACH_LOCALS, {"n": n, "xs": xs},
         lambda: foreach_py(xs)),
        ("for-each over a generator", foreach_gen_rows(), FOREACH_LOCALS,
         {"n": n, "xs": lambda: counting_gen(n)}, lambda: foreach_py(counting_gen(n))),
        ("generic stack add loop", stack_rows(), STACK_LOCALS, {"n": n},
         lambda: stack_py(n)),
        ("generic by-name loop", vars_rows(), VARS_LOCALS, {"n": n},
         lambda: count_py(n)),
        ("generic operand-const loop", operand_rows(), OPERAND_LOCALS, {"n": n},
         lambda: operand_py(n)),
    ]


def prepared(name, rows, local, bindings):
    """The program assembled as Code, and a namespace of its locals with the
    bindings stored, as a call would bind the arguments."""
    nspec = lib.NamespaceSpec(name, local, (), ())
    code = lib.Code(nspec, rows, name, "bench")
    ns = nspec.get_namespace(None)
    for key, value in bindings.items():
        ns.store(key, value)
    return code, ns


# ---------------------------------------------------------------------------
# Ordinary programs and generic-opcode loops, each compiled by bench/rows.py
# into simple rows (generic opcodes) and fused rows, each with and without
# cache slots, against the same algorithm in Python.

VARIANTS = (("simple", True, True), ("fused", False, True),
            ("simple nc", True, False), ("fused nc", False, False))


def method_class(k):
    """A class whose method m is compiled: (defmethod m (self x) (+ x (. self k)))."""
    m = compiled("m", ("self", "x"), (("self", "x"),), [
        (O.FAST, 1), (O.FAST_ATTR, (0, "k", 0, 0)), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.RETURN, 1)])
    return type("M%d" % k, (), {"k": k, "m": m})


def program_variants(name, prog, bindings):
    """The program's four runnable forms: (label, code, namespace) for the
    simple and fused rows, each with and without cache slots."""
    out = []
    for label, simple, cache in VARIANTS:
        nspec = lib.NamespaceSpec(name, prog.local, (), ())
        code = lib.Code(nspec, prog.rows(simple=simple), name, "bench", cache=cache)
        ns = nspec.get_namespace(None)
        for key, value in bindings.items():
            ns.store(key, value)
        out.append((label, code, ns))
    return out


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def program_table(title, entries, repeat):
    """Prints one line per program: the CPython time and the ratio of each
    form to it; every form's result is checked against Python's first.
    Returns the ratios by form."""
    rows = []
    for name, prog, bindings, py, args in entries:
        forms = [(label, (lambda code=code, ns=ns: run_code(code, ns)))
                 for label, code, ns in program_variants(name, prog, bindings)]
        rows.append((name, forms, (lambda py=py, args=args: py(*args))))
    return form_table(title, rows, repeat)


def form_table(title, rows, repeat, worst_first=False, width=30):
    """The table of program_table over rows of (name, [(label, run)], Python
    run): each form's result is checked against Python's (value and type),
    then the best of `repeat` timings of each, the sides taking turns. With
    worst_first the lines are sorted by the fused ratio, highest first."""
    measured = measure_forms(rows, repeat)
    if worst_first:
        measured.sort(key=lambda m: -m[2][1])
    print()
    print("%-*s %10s %8s %8s %10s %10s" % (width, title, "CPython s", "simple", "fused", "simple nc",
                                            "fused nc"))
    ratios = {label: [] for label, _, _ in VARIANTS}
    for name, py_best, row in measured:
        line = "%-*s %10.4f" % (width, name, py_best)
        for i, ((label, _, _), ratio) in enumerate(zip(VARIANTS, row), 1):
            ratios[label].append(ratio)
            line += " %*.2f" % (8 if i <= 2 else 10, ratio)
        print(line)
    line = "%-*s %10s" % (width, "geomean", "")
    for i, (label, _, _) in enumerate(VARIANTS, 1):
        line += " %*.2f" % (8 if i <= 2 else 10, geomean(ratios[label]))
    print(line)
    return ratios


def measure_forms(rows, repeat):
    """(name, CPython's best time, the ratio of each form to it) for each
    row of form_table, every form's result checked first."""
    out = []
    for name, forms, py in rows:
        expected = py()
        for label, run in forms:
            got = run()
            if got != expected or type(got) is not type(expected):
                raise AssertionError("%s (%s): qelvani %r, CPython %r" % (name, label, got, expected))
        best = [float("inf")] * (len(forms) + 1)
        for _ in range(repeat):
            best[0] = min(best[0], timed(py)[0])
            for i, (_, run) in enumerate(forms, 1):
                best[i] = min(best[i], timed(run)[0])
        out.append((name, best[0], [b / best[0] for b in best[1:]]))
    return out


INPLACE_LOCALS = ("n", "acc", "i")


def inplace_alloc_report(n):
    """The allocated-block count before and after a loop of n in-place updates
    of a slot's sole int and sole float, simple and fused rows: a body that
    rewrites the slot's value in place leaves the count where it was."""
    P, K, L, C = progrows, progrows.K, progrows.L, lib.Compare
    cases = [("int acc += 3", K(2 ** 40 + 1), K(3)), ("float acc += 1.5", K(0.25), K(1.5))]
    print()
    print("in-place updates of a slot's sole value: sys.getallocatedblocks() after - before, %d steps" % n)
    for name, start, step in cases:
        # the start is a sum, so that the slot's value is the loop's own
        prog = P.Program(INPLACE_LOCALS, [
            P.Set("acc", P.Bin(ADD, start, K(0))),
            P.For("i", K(0), L("n"), [P.Inc("acc", ADD, step)]),
            P.Set("i", K(0)),
            P.Return(L("acc"))])
        line = "%-30s" % name
        for label, code, ns in program_variants(name, prog, {"n": n})[:2]:
            run_code(code, ns)
            before = sys.getallocatedblocks()
            result = run_code(code, ns)
            after = sys.getallocatedblocks()
            del result
            line += "  %s %+d" % (label, after - before)
        print(line)


def programs_report(quick):
    """The ordinary programs, the generic-opcode loops and the allocation
    check. Returns the ratios by form of both tables."""
    scale = 0.1 if quick else 1
    repeat = 1 if quick else 3
    ordinary = program_table("ordinary program", progs.ordinary(scale), repeat)
    loops = program_table("generic-opcode loop", progs.generic(scale, method_class), repeat)
    inplace_alloc_report(10000 if quick else 100000)
    return ordinary, loops


# ---------------------------------------------------------------------------
# Programs written with classes, closures, exceptions and generators
# (bench/oo_programs.py), compiled from their Python source by
# bench/pycomp.py into the four forms, against CPython running the same
# source; and the cliff rows, one such operation per loop pass.

def compiled_main(source, simple=False, cache=True):
    """The main function of the source compiled by bench/pycomp.py."""
    return pycomp.compile_module(source, simple=simple, cache=cache, name="bench_oo")["main"]


def python_main(source):
    return pycomp.python_module(source, name="bench_oo")["main"]


def class_rows(quick, small=False):
    """The rows of the class-program table: each program in the four
    forms and under CPython, at the quick (or the tests') size or in full."""
    rows = []
    for name, source, full, quick_size, test_size in oo_programs.PROGRAMS:
        size = test_size if small else quick_size if quick else full
        forms = []
        for label, simple, cache in VARIANTS:
            main = compiled_main(source, simple, cache)
            forms.append((label, (lambda main=main, size=size: lib.demand_call(main, size))))
        py = python_main(source)
        rows.append((name, forms, (lambda py=py, size=size: py(size))))
    return rows


def classes_report(quick):
    """The class-program table; returns its ratios by form."""
    return form_table("class program", class_rows(quick), 1 if quick else 3)


LAYOUT_OPTIONS = {"plain": {}, "wrapped": {"wrap": True}, "qproperty": {"names": {"property": lib.property}}}
LAYOUT_TAGS = {"plain": "", "wrapped": ", wrapped", "qproperty": ", module property"}


def source_rows(entries, quick, small=False):
    """The form_table rows of (name, source, layouts, full size, quick size)
    entries: per layout, the source compiled by bench/pycomp.py in the four
    forms, against CPython running the same source. A wrapped main is a
    demand, called directly; a plain one through demand_call."""
    rows = []
    for name, source, layouts, full, quick_size in entries:
        size = (quick_size if quick_size <= 50 else quick_size // 10) if small else quick_size if quick else full
        py = python_main(source)
        for layout in layouts:
            forms = []
            for label, simple, cache in VARIANTS:
                main = pycomp.compile_module(source, simple=simple, cache=cache, name="bench_oo",
                                             **LAYOUT_OPTIONS[layout])["main"]
                forms.append((label, (lambda main=main, size=size: lib.demand_call(main, size))))
            rows.append((name + LAYOUT_TAGS[layout], forms, (lambda py=py, size=size: py(size))))
    return rows


CONSTRUCT_WIDTH = 44  # the longest construct name with its layout


def constructs_report(quick):
    """One line per construct of bench/constructs.py and layout, worst fused
    ratio first; returns the ratios by form."""
    return form_table("construct", source_rows(constructs.CONSTRUCTS, quick), 1 if quick else 3,
                      worst_first=True, width=CONSTRUCT_WIDTH)


def loops_report(quick):
    """The loops of bench/constructs.py written the way ordinary code is;
    returns the ratios by form."""
    entries = [(name, source, ("plain",), full, q) for name, source, full, q in constructs.LOOPS]
    return form_table("loop as written", source_rows(entries, quick), 1 if quick else 3)


def best_of(fns, repeat):
    """The best time and the last result of each function over `repeat`
    rounds, the functions taking turns."""
    best = [float("inf")] * len(fns)
    results = [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            elapsed, results[i] = timed(fn)
            best[i] = min(best[i], elapsed)
    return best, results


def cliff_report(n, repeat):
    """One line per cliff row: the compiled loop (fused rows, cache slots)
    against CPython running the same source, and, where the row has one,
    against the compiled loop doing the same work without the cliff."""
    print()
    print("%-30s %12s %12s %8s %8s" % ("cliff row", "qelvani s", "CPython s", "ratio", "vs here"))
    for name, source, alt in oo_programs.CLIFFS:
        fns = [lambda main=compiled_main(source): lib.demand_call(main, n),
               lambda main=python_main(source): main(n)]
        if alt is not None:
            fns.append(lambda main=compiled_main(alt): lib.demand_call(main, n))
        best, results = best_of(fns, repeat)
        if any(r != results[1] for r in results):
            print("%-30s results differ: %r" % (name, results))
            continue
        line = "%-30s %12.4f %12.4f %8.2f" % (name, best[0], best[1], best[0] / best[1])
        if alt is not None:
            line += " %8.2f" % (best[0] / best[2])
        print(line)


def deep_raise_report(repeat, n=20):
    """An error caught 1,000 and 4,000 frames above its raise, through each
    way of oo_programs.DEEP_RAISE: the time per catch against CPython's, and
    how much more 4,000 frames cost than 1,000 on each side (4 when a raise
    costs in proportion to the frames it crosses)."""
    print()
    print("%-30s %12s %12s %8s" % ("raise caught deep", "qelvani ms", "CPython ms", "ratio"))
    q_main, p_main = compiled_main(oo_programs.DEEP_RAISE), python_main(oo_programs.DEEP_RAISE)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 20000))
    try:
        for way in oo_programs.DEEP_RAISE_WAYS:
            per = {}
            for depth in (1000, 4000):
                best, results = best_of([lambda: lib.demand_call(q_main, n, way, depth),
                                         lambda: p_main(n, way, depth)], repeat)
                if results[0] != results[1]:
                    print("%-30s results differ: %r" % (way, results))
                    break
                per[depth] = [b / n * 1e3 for b in best]
                print("%-30s %12.3f %12.3f %8.2f" % ("%s, depth %d" % (way, depth), per[depth][0], per[depth][1],
                                                   per[depth][0] / per[depth][1]))
            else:
                print("%-30s %12.2f %12.2f" % ("%s, 4000 / 1000" % way, per[4000][0] / per[1000][0],
                                               per[4000][1] / per[1000][1]))
    finally:
        sys.setrecursionlimit(old)


def main(argv):
    quick = "--quick" in argv
    n = 20000 if quick else 1000000
    side = 30 if quick else 1000
    fib_n = 15 if quick else 25
    repeat = 1 if quick else 7
    raises = n // 10  # a raise costs a hundred loop steps on either side
    if "--programs" in argv:
        programs_report(quick)
        return
    if "--matcher" in argv:
        import matcher
        matcher.main(["--quick"] if quick else [])
        return
    if "--classes" in argv:
        classes_report(quick)
        return
    if "--constructs" in argv:
        constructs_report(quick)
        return
    if "--loops" in argv:
        loops_report(quick)
        return
    if "--deep-raise" in argv:
        deep_raise_report(repeat, 5 if quick else 20)
        return
    programs = loop_programs(n, side, raises, list(range(n)), Manager())
    programs += call_programs(n, fib_n)
    programs += generator_programs(n // 10, n)
    print("%-26s %12s %12s %8s" % ("program", "qelvani s", "CPython s", "ratio"))
    for name, rows, local, bindings, py in programs:
        code, ns = prepared(name, rows, local, bindings)
        q_time, q_result, p_time, p_result = best_times(lambda: run_code(code, ns), py, repeat)
        if q_result != p_result:
            print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
            continue
        print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))
    loop = asyncio.new_event_loop()
    try:
        for name, q_fn, p_fn in async_programs(n, loop):
            q_time, q_result, p_time, p_result = best_times(q_fn, p_fn, repeat)
            if q_result != p_result:
                print("%-26s results differ: qelvani %r, CPython %r" % (name, q_result, p_result))
                continue
            print("%-26s %12.4f %12.4f %8.2f" % (name, q_time, p_time, q_time / p_time))
    finally:
        loop.close()
    if "--continuations" in argv:
        continuation_report(n // 10, repeat)
    cliff_report(n // 5, repeat)
    deep_raise_report(repeat, 5 if quick else 20)
    programs_report(quick)
    classes_report(quick)
    print()
    import matcher
    matcher.main(["--quick"] if quick else [])


if __name__ == "__main__":
    main(sys.argv[1:])
