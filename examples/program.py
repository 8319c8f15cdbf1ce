"""A small program as a compiler lays it out: a class, a closure, a try form,
a with-block and a generator that host code consumes.

The module's code is what a compiler emits for

    (import io)
    (defclass Vec ()
      (defun __init__ (self x y) (setf self.x x self.y y))
      (defun __add__ (self other) (Vec (+ self.x other.x) (+ self.y other.y)))
      (defun __repr__ (self) (str "Vec(" self.x ", " self.y ")"))
      (defun dot (self other) (+ (* self.x other.x) (* self.y other.y))))
    (defun make-counter ()               ; tick closes over n
      (let ((n 0)) (lambda () (incf n))))
    (defun parse (text log)
      (try (int text)
        (except ValueError (log.append "bad") -1)
        (finally (log.append text))))
    (defun walk (start step count)       ; a generator
      (dotimes (i count) (yield start) (setq start (+ start step))))
    (print "(+ (Vec 1 2) (Vec 3 4)) ->" (+ (Vec 1 2) (Vec 3 4)))
    (let ((tick (make-counter))) (print "ticks:" (tick) (tick) (tick)))
    (let ((log [])) (print "parse:" (parse "12" log) (parse "x" log) log))
    (print "with:" (with (buf (io.StringIO)) (buf.write "hello") (buf.getvalue)))

The module's bindings live in a ModuleNamespace: the module code and each
function list the module names they use as global symbols, so they share
the module's cells (the class and the functions are stored there as they
are made; `print`, `int` and `ValueError` come from the builtins). The class
body runs in a collect extent; its locals that hold a value become the
class's attributes, and BUILD_CLASS wraps `__init__` in a Procedure and the
special methods in demand objects, so host code can call `Vec(1, 2)`, add
and print vectors. The host part at the end calls the generator function,
iterates the generator with a plain `for` (through its Iterator) and calls an
ordinary method on the demand path.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 examples/program.py
"""

import builtins

import qelvani.lib as lib

O = lib.OpCode
ADD, MUL, ADD2 = lib.Operand.ADD, lib.Operand.MULTIPLY, (lib.Operand.ADD << 8) | 2
LT = lib.Compare.LT


def function_spec(name, formals, rows, local=(), closure=(), glob=()):
    """The FunctionSpec of a compiled function: its formals are its first fast
    slots, then its other locals, its closure and its global symbols."""
    nspec = lib.NamespaceSpec(name, formals + local, closure, glob)
    code = lib.Code(nspec, rows, name, "program.py")
    return lib.FunctionSpec(name, lib.FormalsSpec(formals), code)


# The methods of Vec; slot 0 is self.
init_spec = function_spec("__init__", ("self", "x", "y"), [
    (O.FAST, 1), (O.FAST_ATTR_STORE, (0, "x", 0, 0)),   # self.x = x
    (O.FAST, 2), (O.FAST_ATTR_STORE, (0, "y", 0, 0)),   # self.y = y
    (O.RETURN_CONST, None),
])
add_spec = function_spec("__add__", ("self", "other"), [
    (O.FAST_ATTR, (0, "x", 0, 0)), (O.FAST_ATTR, (1, "x", 0, 0)), (O.OBJECT_OPERAND, ADD2),
    (O.FAST_ATTR, (0, "y", 0, 0)), (O.FAST_ATTR, (1, "y", 0, 0)), (O.OBJECT_OPERAND, ADD2),
    (O.CALL_VAR, ("Vec", 2, 0, 0)),                     # Vec is a global symbol
    (O.RETURN, 1),
], glob=("Vec",))
repr_spec = function_spec("__repr__", ("self",), [
    (O.CONST, "Vec("), (O.FAST_ATTR, (0, "x", 0, 0)), (O.CONST, ", "),
    (O.FAST_ATTR, (0, "y", 0, 0)), (O.CONST, ")"),
    (O.OBJECT_STR, 5),                                  # the str() of five values, joined
    (O.RETURN, 1),
])
dot_spec = function_spec("dot", ("self", "other"), [
    (O.FAST_ATTR, (0, "x", 0, 0)), (O.FAST_ATTR, (1, "x", 0, 0)),
    (O.OBJECT_OPERAND, (MUL << 8) | 2),
    (O.FAST_ATTR, (0, "y", 0, 0)), (O.FAST_ATTR, (1, "y", 0, 0)),
    (O.OBJECT_OPERAND, (MUL << 8) | 2),
    (O.OBJECT_OPERAND, ADD2),
    (O.RETURN, 1),
])
# The class body: one local per attribute it binds.
vec_body = lib.NamespaceSpec("Vec", ("__init__", "__add__", "__repr__", "dot"), (), ())

# make-counter: n is a local that the lambda names as a closure symbol, so
# the lambda's namespace shares n's cell and its increments are seen by the
# next call.
tick_spec = lib.FunctionSpec(None, lib.FormalsSpec(), lib.Code(
    lib.NamespaceSpec("tick", (), ("n",), ()), [
        (O.FAST_INPLACE_CONST, (ADD, 0, 1, 0)),         # n += 1, through the cell
        (O.RETURN_FAST, 0),
    ], "tick", "program.py"))
make_counter_spec = function_spec("make-counter", (), [
    (O.FAST_STORE_CONST, (0, 0, 0, 0)),                 # n = 0
    (O.CONST, tick_spec),
    (O.BUILD_FUNCTION, ((), (), 0, 0)),                 # finds n's cell here
    (O.RETURN, 1),
], local=("n",))

# parse: a try extent inside a finally extent. The handler finds an empty
# stack and the exception as the handled one; both ways leave one value for
# POP_TRY, and the finally's cleanup leaves the stack as it found it.
parse_spec = function_spec("parse", ("text", "log"), [
    (O.PUSH_FINALLY, "finally"),
    (O.PUSH_TRY, "except"),
    (O.FAST, 0), (O.CALL_VAR, ("int", 1, 0, 0)),
    (O.CLEAR_TRY, None),
    (O.JUMP, "done"),
    (O.LABEL, "except"),
    (O.VAR, "ValueError"), (O.CHECK_EXCEPTION, "reraise"),  # goes on when it matches
    (O.FAST, 1), (O.CONST, "bad"), (O.CALL_ATTR, ("append", 1, 0, 0)), (O.POP, 1),
    (O.CONST, -1),
    (O.JUMP, "done"),
    (O.LABEL, "reraise"),
    (O.RAISE, 0),
    (O.LABEL, "done"),
    (O.POP_TRY, None),
    (O.CLEAR_FINALLY, None),
    (O.LABEL, "finally"),
    (O.FAST2, (1, 0, 0, 0)), (O.CALL_ATTR, ("append", 1, 0, 0)), (O.POP, 1),
    (O.POP_FINALLY, None),
    (O.RETURN, 1),
], glob=("int", "ValueError"))

# walk: its code yields, so a call gives an AsyncGenerator.
walk_spec = function_spec("walk", ("start", "step", "count"), [
    (O.FAST_STORE_CONST, (3, 0, 0, 0)),                 # i = 0
    (O.PUSH_LOOP, None),
    (O.CHECK_COMPARE_FAST, (LT, 3, 2, "end")),          # i < count, else leave
    (O.YIELD_FAST, 0),
    (O.POP, 1),                                         # what the yield evaluates to
    (O.FAST2, (0, 1, 0, 0)), (O.OBJECT_OPERAND, ADD2), (O.FAST_STORE, 0),
    (O.FAST_INPLACE_CONST, (ADD, 3, 1, 0)),
    (O.CONTINUE, 0),
    (O.LABEL, "end"),
    (O.POP_LOOP, None),
    (O.RETURN, 1),
], local=("i",))

# The module's code: its temporaries are locals, its bindings global symbols.
module_spec = lib.NamespaceSpec("program", ("tick", "log", "buf"), (), (
    "io", "Vec", "make-counter", "parse", "walk", "print"))
TICK, LOG, BUF, IO, VEC, MAKE_COUNTER, PARSE, WALK, PRINT = range(9)
module_code = lib.Code(module_spec, [
    (O.IMPORT, ("io", 0, 1, "io")),                     # binds the module io
    # (defclass Vec () ...): the head, then the body's namespace
    (O.CONST, ("Vec", ())),
    (O.PUSH_COLLECT, vec_body),
    (O.CONST, init_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, 0),
    (O.CONST, add_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, 1),
    (O.CONST, repr_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, 2),
    (O.CONST, dot_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, 3),
    (O.POP_COLLECT, None),                              # pushes the body's namespace
    (O.BUILD_CLASS, None),
    (O.FAST_STORE, VEC),
    (O.CONST, make_counter_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, MAKE_COUNTER),
    (O.CONST, parse_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, PARSE),
    (O.CONST, walk_spec), (O.BUILD_FUNCTION, ((), (), 0, 0)), (O.FAST_STORE, WALK),
    # (print "(+ (Vec 1 2) (Vec 3 4)) ->" (+ (Vec 1 2) (Vec 3 4)))
    (O.CONST, "(+ (Vec 1 2) (Vec 3 4)) ->"),
    (O.CONST2, (1, 2, 0, 0)), (O.CALL_FAST, (VEC, 2, 0, 0)),
    (O.CONST2, (3, 4, 0, 0)), (O.CALL_FAST, (VEC, 2, 0, 0)),
    (O.OBJECT_OPERAND, ADD2),                           # runs Vec.__add__
    (O.CALL_FAST, (PRINT, 2, 0, 0)),
    (O.POP, 1),
    # (let ((tick (make-counter))) (print "ticks:" (tick) (tick) (tick)))
    (O.CALL_FAST, (MAKE_COUNTER, 0, 0, 0)), (O.FAST_STORE, TICK),
    (O.CONST, "ticks:"),
    (O.CALL_FAST, (TICK, 0, 0, 0)), (O.CALL_FAST, (TICK, 0, 0, 0)), (O.CALL_FAST, (TICK, 0, 0, 0)),
    (O.CALL_FAST, (PRINT, 4, 0, 0)),
    (O.POP, 1),
    # (let ((log [])) (print "parse:" (parse "12" log) (parse "x" log) log))
    (O.BUILD_LIST, 0), (O.FAST_STORE, LOG),
    (O.CONST, "parse:"),
    (O.CONST, "12"), (O.FAST, LOG), (O.CALL_FAST, (PARSE, 2, 0, 0)),
    (O.CONST, "x"), (O.FAST, LOG), (O.CALL_FAST, (PARSE, 2, 0, 0)),
    (O.FAST, LOG),
    (O.CALL_FAST, (PRINT, 4, 0, 0)),
    (O.POP, 1),
    # (print "with:" (with (buf (io.StringIO)) ...)): PUSH_WITH stores what
    # __enter__ returns under the name "buf"; POP_WITH keeps the body's value.
    (O.CONST, "with:"),
    (O.CALL_FAST_ATTR, (IO, "StringIO", 0, 0)),
    (O.PUSH_WITH, "buf"),
    (O.FAST, BUF), (O.CONST, "hello"), (O.CALL_ATTR, ("write", 1, 0, 0)), (O.POP, 1),
    (O.FAST, BUF), (O.CALL_ATTR, ("getvalue", 0, 0, 0)),
    (O.POP_WITH, None),
    (O.CALL_FAST, (PRINT, 2, 0, 0)),
    (O.RETURN, 1),                                      # print's None
], "program", "program.py")

module = lib.ModuleNamespace("program", builtins.__dict__)
lib.demand_call(lib.Expression(module_code, module_spec.get_namespace(module)))

# The host's side. Vec's special methods are demand objects, so host code
# builds and adds vectors as usual; the generator function gives an
# AsyncGenerator, which a plain for steps through its Iterator; an ordinary
# method gives a Coroutine, so host code calls it on the demand path.
Vec, walk = module["Vec"], module["walk"]
print("walk:", *walk(Vec(0, 0), Vec(1, 2), 3))
print("dot:", lib.demand_call(Vec(1, 2).dot, Vec(3, 4)))
