"""A tour of compiled code: calls, a loop, a generator and continuations.

The module's code is what a compiler emits for

    (defun sum-below (n)                 ; a loop: break leaves with acc
      (let ((i 0) (acc 0))
        (loop (when (>= i n) (break acc))
              (setq acc (+ acc i) i (+ i 1)))))
    (defun squares (n)                   ; a generator: it yields
      (let ((i 0))
        (loop (when (>= i n) (break))
              (yield (* i i))
              (setq i (+ i 1)))))
    (defun first-over (limit items)      ; an escape through call/cc
      (call/cc (lambda (k)
                 (for-each (x items) (when (> x limit) (k x)))
                 nil)))
    (print "(sum-below 100) ->" (sum-below 100))
    (print "(squares 8) ->" (collect (x (squares 8)) x))
    (print "(first-over 50 (squares 100)) ->" (first-over 50 (squares 100)))
    (print "(reset (+ 1 (shift k (+ (k 10) (k 100))))) ->"
           (reset (+ 1 (shift k (+ (k 10) (k 100))))))

The loops are loop extents (PUSH_LOOP ... CONTINUE ... POP_LOOP), so they
stay interruptible. `squares` yields, so calling it gives a generator, which
the module's for-each and `first-over`'s step through. `first-over` captures
its continuation with PUSH_CC / CAPTURE_CC and calls it from inside its loop
to leave the loop and the function with the item found. The last line runs a
delimited continuation: PUSH_SHIFT hands the shift body k, the rest of the
reset body (+ 1 _), which it calls twice: (1 + 10) + (1 + 100) = 112.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 examples/tour.py
"""

import builtins

import qelvani.lib as lib

O = lib.OpCode
ADD, MUL = lib.Operand.ADD, lib.Operand.MULTIPLY
ADD2 = (ADD << 8) | 2  # add the top two values
GE, GT = lib.Compare.GE, lib.Compare.GT  # compare two fast slots


def function_spec(name, formals, local, rows):
    """The FunctionSpec of a compiled function: its formals are its first fast
    slots, then its other locals."""
    code = lib.Code(lib.NamespaceSpec(name, formals + local, (), ()), rows, name, "tour.py")
    return lib.FunctionSpec(name, lib.FormalsSpec(formals), code)


# sum-below: slots n, i, acc.
sum_below_spec = function_spec("sum-below", ("n",), ("i", "acc"), [
    (O.FAST_STORE_CONST, (1, 0, 0, 0)),         # i = 0
    (O.FAST_STORE_CONST, (2, 0, 0, 0)),         # acc = 0
    (O.PUSH_LOOP, None),
    (O.CHECK_COMPARE_FAST, (GE, 1, 0, "body")),  # i >= n, else to the body
    (O.FAST, 2),
    (O.BREAK, 1),                               # (break acc)
    (O.LABEL, "body"),
    (O.FAST, 1),
    (O.FAST_INPLACE, (ADD, 2, 0, 0)),           # acc += i
    (O.FAST_INPLACE_CONST, (ADD, 1, 1, 0)),     # i += 1
    (O.CONTINUE, 0),
    (O.POP_LOOP, None),                         # the loop's value: acc
    (O.RETURN, 1),
])

# squares: slots n, i. Its code yields, so a call gives a generator.
squares_spec = function_spec("squares", ("n",), ("i",), [
    (O.FAST_STORE_CONST, (1, 0, 0, 0)),
    (O.PUSH_LOOP, None),
    (O.CHECK_COMPARE_FAST, (GE, 1, 0, "body")),
    (O.BREAK, 0),
    (O.LABEL, "body"),
    (O.FAST_OPERAND_FAST, (MUL, 1, 1, 0)),      # push i * i
    (O.YIELD, 1),
    (O.POP, 1),                                 # what the yield evaluates to
    (O.FAST_INPLACE_CONST, (ADD, 1, 1, 0)),
    (O.CONTINUE, 0),
    (O.POP_LOOP, None),
    (O.RETURN, 1),
])

# first-over: slots limit, items, k, x.
first_over_spec = function_spec("first-over", ("limit", "items"), ("k", "x"), [
    (O.PUSH_CC, None),
    (O.CAPTURE_CC, 0),                          # push k, the continuation of the block
    (O.FAST_STORE, 2),
    (O.FAST, 1),
    (O.PUSH_FOREACH, None),
    (O.ITER_NEXT_STORE_FAST, (3, "end", 0, 0)),  # x = the next item, or to the end
    (O.CHECK_COMPARE_FAST, (GT, 3, 0, "next")),  # x > limit, else to the next item
    (O.FAST2, (2, 3, 0, 0)),
    (O.CALL, 1),                                # (k x): leaves with x
    (O.POP, 1),
    (O.LABEL, "next"),
    (O.CONTINUE, 0),
    (O.LABEL, "end"),
    (O.POP_FOREACH, None),
    (O.POP, 1),
    (O.CONST, None),                            # no item over the limit
    (O.POP_CC, None),                           # the block's value: None or what k got
    (O.RETURN, 1),
])

# The module's code: slots for the three functions, the collected list, the
# loop item and the delimited continuation; `print` is a global.
module_spec = lib.NamespaceSpec("tour", ("sum-below", "squares", "first-over", "acc", "x", "k"),
                                (), ("print",))
module_code = lib.Code(module_spec, [
    (O.CONST, sum_below_spec),
    (O.BUILD_FUNCTION, ((), (), 0, 0)),
    (O.FAST_STORE, 0),
    (O.CONST, squares_spec),
    (O.BUILD_FUNCTION, ((), (), 0, 0)),
    (O.FAST_STORE, 1),
    (O.CONST, first_over_spec),
    (O.BUILD_FUNCTION, ((), (), 0, 0)),
    (O.FAST_STORE, 2),
    # (print "(sum-below 100) ->" (sum-below 100))
    (O.CONST2, ("(sum-below 100) ->", 100, 0, 0)),
    (O.CALL_FAST, (0, 1, 0, 0)),
    (O.CALL_VAR, ("print", 2, 0, 0)),
    (O.POP, 1),
    # (print "(squares 8) ->" (collect (x (squares 8)) x))
    (O.CONST, "(squares 8) ->"),
    (O.BUILD_LIST, 0),
    (O.FAST_STORE, 3),
    (O.CONST, 8),
    (O.CALL_FAST, (1, 1, 0, 0)),                # the generator
    (O.PUSH_FOREACH, None),
    (O.ITER_NEXT_STORE_FAST, (4, "collected", 0, 0)),
    (O.FAST, 4),
    (O.FAST_LIST_APPEND, 3),
    (O.CONTINUE, 0),
    (O.LABEL, "collected"),
    (O.POP_FOREACH, None),
    (O.POP, 1),
    (O.FAST, 3),
    (O.CALL_VAR, ("print", 2, 0, 0)),
    (O.POP, 1),
    # (print "(first-over 50 (squares 100)) ->" (first-over 50 (squares 100)))
    (O.CONST3, ("(first-over 50 (squares 100)) ->", 50, 100, 0)),
    (O.CALL_FAST, (1, 1, 0, 0)),
    (O.CALL_FAST, (2, 2, 0, 0)),
    (O.CALL_VAR, ("print", 2, 0, 0)),
    (O.POP, 1),
    # (print "..." (reset (+ 1 (shift k (+ (k 10) (k 100))))))
    (O.CONST, "(reset (+ 1 (shift k (+ (k 10) (k 100))))) ->"),
    (O.PUSH_PROMPT, 1),
    (O.CONST, 1),
    (O.PUSH_SHIFT, 1),                          # push k: (+ 1 _) up to the reset
    (O.FAST_STORE, 5),
    (O.FAST, 5),
    (O.CONST, 10),
    (O.CALL, 1),
    (O.FAST, 5),
    (O.CONST, 100),
    (O.CALL, 1),
    (O.OBJECT_OPERAND, ADD2),
    (O.POP_SHIFT, None),                        # the shift body's value ends the reset
    (O.OBJECT_OPERAND, ADD2),
    (O.POP_PROMPT, None),
    (O.CALL_VAR, ("print", 2, 0, 0)),
    (O.RETURN, 1),                              # print's None
], "tour", "tour.py")

module = lib.ModuleNamespace("tour", builtins.__dict__)
program = lib.Expression(module_code, module_spec.get_namespace(module))
try:
    program().send(None)
except StopIteration:
    pass
else:
    raise SystemExit("the program suspended instead of returning")
