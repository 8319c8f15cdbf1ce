"""Compiled functions calling each other, a host function and keywords.

The module's code is what a compiler emits for

    (defun fib (n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
    (defun label (name value &key (sep ": ")) (+ name sep (str value)))
    (print (label "fib(20)" (fib 20)))
    (print (label "fib(10)" (fib 10) :sep " = "))

Each function is made at run time by BUILD_FUNCTION from a FunctionSpec
constant (its name, formals and code). A function's locals are fast slots,
its formals first; `fib` also names itself as a local, so every call finds
the function in that slot and calls it with CALL_FAST. `str` and `print`
are globals, found in the builtins of the module namespace the code runs
under, and are called through the host's call protocol.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 examples/calls.py
"""

import builtins

import qelvani.lib as lib

O = lib.OpCode
LT_CONST = lib.Compare.LT | 0x20  # compare a fast slot with a constant
SUB = lib.Operand.SUBTRACT
ADD3 = (lib.Operand.ADD << 8) | 3  # add the top three values

# fib: slot 0 is n, slot 1 the function itself.
fib_code = lib.Code(lib.NamespaceSpec("fib", ("n", "fib"), (), ()), [
    (O.CHECK_COMPARE_FAST, (LT_CONST, 0, 2, "recur")),  # n < 2, else jump
    (O.RETURN_FAST, 0),
    (O.LABEL, "recur"),
    (O.FAST_OPERAND_CONST, (SUB, 0, 1, 0)),  # push n - 1
    (O.CALL_FAST, (1, 1, 0, 0)),             # fib(n - 1)
    (O.FAST_OPERAND_CONST, (SUB, 0, 2, 0)),  # push n - 2
    (O.CALL_FAST, (1, 1, 0, 0)),             # fib(n - 2)
    (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2),
    (O.RETURN, 1),
], "fib", "calls.py")
fib_spec = lib.FunctionSpec("fib", lib.FormalsSpec(("n",)), fib_code)

# label: slots name, value, sep; `str` is a global.
label_code = lib.Code(lib.NamespaceSpec("label", ("name", "value", "sep"), (), ("str",)), [
    (O.FAST2, (0, 2, 0, 0)),               # push name, sep
    (O.FAST, 1),
    (O.CALL_VAR, ("str", 1, 0, 0)),        # str(value), a host call
    (O.OBJECT_OPERAND, ADD3),
    (O.RETURN, 1),
], "label", "calls.py")
label_spec = lib.FunctionSpec("label", lib.FormalsSpec(("name", "value"), None, None, ("sep",)),
                              label_code)

# The module's code: slots fib and label; `print` is a global.
module_spec = lib.NamespaceSpec("calls", ("fib", "label"), (), ("print",))
module_code = lib.Code(module_spec, [
    (O.CONST, fib_spec),
    (O.BUILD_FUNCTION, ((), (), 0, 0)),          # no defaults, no annotations
    (O.FAST_STORE, 0),
    (O.CONST2, (": ", label_spec, 0, 0)),        # the default of sep, then the FunctionSpec
    (O.BUILD_FUNCTION, (("sep",), (), 0, 0)),
    (O.FAST_STORE, 1),
    # (print (label "fib(20)" (fib 20)))
    (O.CONST2, ("fib(20)", 20, 0, 0)),
    (O.CALL_FAST, (0, 1, 0, 0)),
    (O.CALL_FAST, (1, 2, 0, 0)),
    (O.CALL_VAR, ("print", 1, 0, 0)),
    (O.POP, 1),
    # (print (label "fib(10)" (fib 10) :sep " = ")): positional arguments,
    # then the keyword values in the order of the names tuple
    (O.CONST2, ("fib(10)", 10, 0, 0)),
    (O.CALL_FAST, (0, 1, 0, 0)),
    (O.CONST, " = "),
    (O.CALL_FAST_NAMES, (1, ("sep",), 2, 0)),
    (O.CALL_VAR, ("print", 1, 0, 0)),
    (O.RETURN, 1),                               # print's None
], "calls", "calls.py")

module = lib.ModuleNamespace("calls", builtins.__dict__)
program = lib.Expression(module_code, module_spec.get_namespace(module))
try:
    program().send(None)
except StopIteration:
    pass
else:
    raise SystemExit("the program suspended instead of returning")
