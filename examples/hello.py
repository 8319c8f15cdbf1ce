"""Assembles a small program with qelvani.lib, runs it and prints its result.

The program builds the list ("hello" "world") from two constants and returns
it. Calling the Expression gives a Coroutine; stepping it with send(None)
runs the code, which ends with StopIteration carrying the returned value.

    PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 examples/hello.py
"""

import qelvani.lib as lib

O = lib.OpCode

# No local, closure or global symbols: the program only uses the value stack.
nspec = lib.NamespaceSpec("hello", (), (), ())
code = lib.Code(nspec, [
    (O.CONST2, ("hello", "world", 0, 0)),  # push two constants (unused fields 0)
    (O.PROPER, 2),                         # replace them by their proper list
    (O.RETURN, 1),                         # return the top value
], "hello", "hello.py")

program = lib.Expression(code, nspec.get_namespace(None))
coroutine = program()
try:
    coroutine.send(None)
except StopIteration as stop:
    print(lib.qel_repr(stop.value))
else:
    raise SystemExit("the program suspended instead of returning")
