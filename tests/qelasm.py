"""Assembling instruction rows into Code and running them, for the evaluator tests.

A program is a list of (opcode, argument) rows as `Code` takes them. `run`
assembles it with a NamespaceSpec, wraps it in an Expression over a namespace
made from that spec, steps the Coroutine the expression returns to its end
and gives back the returned value; an error of the body propagates as it is.

    from tests.qelasm import O, run
    run([(O.CONST, 1), (O.RETURN, 1)])          # -> 1
"""

import qelvani.lib as lib

O = lib.OpCode


def spec(local=(), closure=(), glob=(), name=None):
    """A NamespaceSpec with the given local, closure and global symbols."""
    return lib.NamespaceSpec(name, tuple(local), tuple(closure), tuple(glob))


def pad(row):
    """An extra-operand row given as a tuple of fewer than four fields gets
    its unused fields filled with 0, so programs can write (O.CONST2, (a, b))."""
    op, arg = row
    if (isinstance(op, lib.OpCode) and op.style == lib.OpStyle.EXTRA
            and type(arg) is tuple and len(arg) < 4):
        return (op, arg + (0,) * (4 - len(arg)))
    return row


def code(rows, nspec=None, *, name=None, filename=None, cache=True, protect=True):
    """Assembles rows into a Code (an empty spec when none is given); extra
    rows may leave their unused trailing fields out."""
    return lib.Code(spec() if nspec is None else nspec, [pad(row) for row in rows], name,
                    filename, protect=protect, cache=cache)


def namespace(nspec=None, parent=None, **bindings):
    """A namespace made from the NamespaceSpec, with the given names stored in it."""
    ns = (spec() if nspec is None else nspec).get_namespace(parent)
    for name, value in bindings.items():
        ns.store(name, value)
    return ns


def drive(coro, sends=()):
    """Steps a coroutine to its end and returns its value.

    The first step sends None; each later step sends the next item of sends
    (None when they run out). Values handed out by the coroutine are
    collected in the list `drive.handed_out` of the last call.
    """
    sends = iter(sends)
    handed_out = drive.handed_out = []
    value = None
    while True:
        try:
            handed_out.append(coro.send(value))
        except StopIteration as stop:
            return stop.value
        value = next(sends, None)


def expression(rows, nspec=None, ns=None, *, cache=True, protect=True, name=None,
               filename=None, **bindings):
    """An Expression of the assembled rows over ns (made from nspec when absent)."""
    c = code(rows, nspec, name=name, filename=filename, cache=cache, protect=protect)
    if ns is None:
        ns = namespace(nspec, **bindings)
    return lib.Expression(c, ns)


def run(rows, nspec=None, ns=None, *, cache=True, protect=True, name=None, filename=None,
        **bindings):
    """Assembles, runs to the end and returns the value (or raises)."""
    expr = expression(rows, nspec, ns, cache=cache, protect=protect, name=name,
                      filename=filename, **bindings)
    return drive(expr())


def run_both(rows, nspec=None, **bindings):
    """Runs the rows built with and without cache slots; returns both results.

    Each result is ("value", v) or ("raise", type, message), so that a test
    can compare outcomes including errors.
    """
    outcomes = []
    for cache in (True, False):
        try:
            outcomes.append(("value", run(rows, nspec, cache=cache, **bindings)))
        except Exception as exc:  # the outcome is what is compared
            outcomes.append(("raise", type(exc), str(exc)))
    return outcomes


def operand(name, count=2):
    """The row combining the top `count` values with the operator `name`."""
    return (O.OBJECT_OPERAND, (lib.Operand[name] << 8) | count)


def compare(name, count=2):
    """The row comparing the top `count` values with the comparison `name`."""
    return (O.OBJECT_COMPARE, (lib.Compare[name] << 8) | count)


ADD = operand("ADD")
LT = compare("LT")
EQ = compare("EQ")


def function(rows, params=(), name="f", local=()):
    """A compiled function named name with the positional formals params
    running rows; params are its first fast slots, then the extra locals."""
    c = code(rows, spec(local=tuple(params) + tuple(local)))
    return lib.FunctionSpec(name, lib.FormalsSpec(tuple(params)), c)(None, namespace())



def forwarding_loop(forwarder, call_rows, tail=True):
    """loop(n): "done" when n < 1, else a call of loop with n - 1 made
    through the name "fwd", bound to forwarder(loop) (a partial of loop, a
    values object, apply...) in loop's defining namespace, where "loop" is
    bound too. call_rows(op, arg) gives the rows of that call from the call
    opcode to use (a TAIL_CALL_VAR form when tail, else CALL_VAR) and the
    rows pushing n - 1. Returns loop."""
    top = namespace(spec(local=("loop", "fwd")))
    op = O.TAIL_CALL_VAR if tail else O.CALL_VAR
    arg = [(O.FAST, 0), (O.CONST, 1), operand("SUBTRACT")]
    rows = [(O.CHECK_COMPARE_FAST, (int(lib.Compare.LT) | 0x20, 0, 1, "go")), (O.CONST, "done"),
            (O.RETURN, 1), (O.LABEL, "go"), *call_rows(op, arg), (O.RETURN, 1)]
    loop = lib.function(code(rows, spec(local=("n",), closure=("loop", "fwd"))), top,
                        lib.FormalsSpec(("n",)))
    top.store("loop", loop)
    top.store("fwd", forwarder(loop))
    return loop
