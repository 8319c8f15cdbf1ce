"""A small compiler from loop programs to instruction rows, for the benchmarks.

A program is written once as a tree of the node functions below (locals by
name, constants, operators, items, attributes, calls, while loops, ifs) and
compiled two ways:

- `simple=True`: the rows a simple compiler emits, every operand pushed and
  then operated on by the generic opcodes (FAST, CONST, OBJECT_OPERAND,
  OBJECT_COMPARE, CHECK_COMPARE, ITEM, ITEM_STORE, ITEM_INPLACE, ATTR,
  ATTR_STORE, ATTR_INPLACE, CALL, CALL_ATTR, OBJECT_FORMAT, OBJECT_STR,
  FAST_STORE, JUMP_FALSE, ...);
- `simple=False`: the rows a good compiler emits for the same tree, the
  operands read where they lie by the fused opcodes (FAST_OPERAND_CONST,
  FAST_OPERAND_FAST, OBJECT_OPERAND_CONST, CHECK_COMPARE_FAST, FAST_ITEM_FAST,
  FAST_ITEM_CONST, FAST_ITEM_FAST_STORE*, FAST_ITEM_FAST_INPLACE*,
  FAST_ATTR, FAST_ATTR_STORE, FAST_ATTR_INPLACE, CALL_FAST_ATTR,
  FAST_INPLACE*, FAST_STORE_CONST, FAST_FORMAT_CONST, RETURN_FAST, ...).

Every loop is a loop extent (PUSH_LOOP ... CONTINUE ... POP_LOOP) whose
continue polls, so a long run can be interrupted like a host loop; no jump
goes backwards.

    prog = Program(("n", "i"), [Set("i", K(0)),
                                While(Cmp(LT, L("i"), L("n")), [Inc("i", ADD, K(1))]),
                                Return(L("i"))])
    rows = prog.rows(simple=True)
"""

import qelvani.lib as lib

O = lib.OpCode
Op = lib.Operand
Cmp_ = lib.Compare

LEFT_CONST = 0x10   # CMPSRC: the left operand is the row's constant
RIGHT_CONST = 0x20  # CMPSRC: the right operand is the row's constant


# Expression nodes: tuples tagged by their first field.
def L(name):
    """The value of a local."""
    return ("local", name)


def K(value):
    """A constant."""
    return ("const", value)


def Bin(op, a, b):
    """a op b, op a lib.Operand."""
    return ("bin", op, a, b)


def Cmp(op, a, b):
    """a op b, op a lib.Compare: a bool."""
    return ("cmp", op, a, b)


def Item(a, k):
    """a[k]."""
    return ("item", a, k)


def Attr(a, name):
    """a.name."""
    return ("attr", a, name)


def Call(f, *args):
    """f(*args)."""
    return ("call", f, args)


def Meth(o, name, *args):
    """o.name(*args)."""
    return ("meth", o, name, args)


def Fmt(x, spec):
    """format(x, spec), as an f-string field {x:spec}."""
    return ("fmt", x, spec)


def Join(*parts):
    """The f-string joining the parts, each a str already."""
    return ("join", parts)


# Statement nodes.
def Set(name, e):
    """name = e."""
    return ("set", name, e)


def Inc(name, op, e):
    """name op= e."""
    return ("inc", name, op, e)


def SetItem(a, k, v):
    """a[k] = v."""
    return ("setitem", a, k, v)


def IncItem(a, k, op, v):
    """a[k] op= v."""
    return ("incitem", a, k, op, v)


def SetAttr(o, name, v):
    """o.name = v."""
    return ("setattr", o, name, v)


def IncAttr(o, name, op, v):
    """o.name op= v."""
    return ("incattr", o, name, op, v)


def While(cond, body):
    """while cond: body."""
    return ("while", cond, body)


def For(name, start, stop, body):
    """for name in range(start, stop): body -- a counted while loop over the
    local, as a compiler lowers it."""
    return ("for", name, start, stop, body)


def If(cond, then, orelse=()):
    """if cond: then else: orelse."""
    return ("if", cond, then, orelse)


def Break():
    """break out of the innermost loop."""
    return ("break",)


def Do(e):
    """e evaluated as a statement, its value dropped."""
    return ("do", e)


def Return(e):
    """return e."""
    return ("return", e)


class Program:
    """A program over named locals (slot order as given; the arguments come
    first and are stored before the run), compiled on demand."""

    def __init__(self, local, body):
        self.local = tuple(local)
        self.body = body

    def rows(self, simple):
        return _Emitter(self.local, simple).block(self.body)


def _is_local(e):
    return e[0] == "local"


def _is_const(e):
    return e[0] == "const"


class _Emitter:
    def __init__(self, local, simple):
        self.slot = {name: i for i, name in enumerate(local)}
        self.simple = simple
        self.labels = 0
        self.out = []

    def label(self, hint):
        self.labels += 1
        return "%s%d" % (hint, self.labels)

    def emit(self, op, arg=None):
        self.out.append((op, arg))

    def block(self, stmts):
        for s in stmts:
            self.stmt(s)
        return self.out

    # -- expressions: each pushes one value
    def expr(self, e):
        kind = e[0]
        if kind == "local":
            self.emit(O.FAST, self.slot[e[1]])
        elif kind == "const":
            self.emit(O.CONST, e[1])
        elif kind == "bin":
            self.binary(*e[1:])
        elif kind == "cmp":
            _, op, a, b = e
            self.expr(a)
            self.expr(b)
            self.emit(O.OBJECT_COMPARE, (op << 8) | 2)
        elif kind == "item":
            self.item(e[1], e[2])
        elif kind == "attr":
            _, a, name = e
            if not self.simple and _is_local(a):
                self.emit(O.FAST_ATTR, (self.slot[a[1]], name, 0, 0))
            else:
                self.expr(a)
                self.emit(O.ATTR, name)
        elif kind == "call":
            _, f, args = e
            self.expr(f)
            for a in args:
                self.expr(a)
            self.emit(O.CALL, len(args))
        elif kind == "meth":
            _, o, name, args = e
            if not self.simple and _is_local(o):
                for a in args:
                    self.expr(a)
                self.emit(O.CALL_FAST_ATTR, (self.slot[o[1]], name, len(args), 0))
            else:
                self.expr(o)
                for a in args:
                    self.expr(a)
                self.emit(O.CALL_ATTR, (name, len(args), 0, 0))
        elif kind == "fmt":
            _, x, spec = e
            if self.simple:
                self.expr(x)
                self.emit(O.CONST, spec)
                self.emit(O.OBJECT_FORMAT, 2)
            elif _is_local(x):
                self.emit(O.FAST_FORMAT_CONST, (self.slot[x[1]], spec, 0, 0))
            else:
                self.expr(x)
                self.emit(O.OBJECT_FORMAT_CONST, spec)
        elif kind == "join":
            for p in e[1]:
                self.expr(p)
            self.emit(O.OBJECT_STR, len(e[1]))
        else:
            raise ValueError("not an expression: %r" % (e,))

    def binary(self, op, a, b):
        if not self.simple and _is_local(a) and _is_const(b):
            self.emit(O.FAST_OPERAND_CONST, (op, self.slot[a[1]], b[1], 0))
        elif not self.simple and _is_local(a) and _is_local(b):
            self.emit(O.FAST_OPERAND_FAST, (op, self.slot[a[1]], self.slot[b[1]], 0))
        elif not self.simple and _is_const(b):
            self.expr(a)
            self.emit(O.OBJECT_OPERAND_CONST, (op, b[1], 0, 0))
        elif not self.simple and _is_local(b):
            self.expr(a)
            self.emit(O.OBJECT_OPERAND_FAST, (op, self.slot[b[1]], 0, 0))
        else:
            self.expr(a)
            self.expr(b)
            self.emit(O.OBJECT_OPERAND, (op << 8) | 2)

    def item(self, a, k):
        if not self.simple and _is_local(a):
            s = self.slot[a[1]]
            if _is_local(k):
                self.emit(O.FAST_ITEM_FAST, (s, self.slot[k[1]], 0, 0))
            elif _is_const(k):
                self.emit(O.FAST_ITEM_CONST, (s, k[1], 0, 0))
            else:
                self.expr(k)
                self.emit(O.FAST_ITEM, s)
        elif not self.simple and _is_local(k):
            self.expr(a)
            self.emit(O.ITEM_FAST, self.slot[k[1]])
        else:
            self.expr(a)
            self.expr(k)
            self.emit(O.ITEM, None)

    # -- conditions: fall through when true, jump to `target` when false
    def test(self, cond, target):
        if cond[0] == "cmp":
            _, op, a, b = cond
            if not self.simple and (_is_local(a) or _is_local(b)) and all(
                    _is_local(x) or _is_const(x) for x in (a, b)):
                src = op | (LEFT_CONST if _is_const(a) else 0) | (RIGHT_CONST if _is_const(b) else 0)
                fa = a[1] if _is_const(a) else self.slot[a[1]]
                fb = b[1] if _is_const(b) else self.slot[b[1]]
                self.emit(O.CHECK_COMPARE_FAST, (src, fa, fb, target))
                return
            self.expr(a)
            self.expr(b)
            self.emit(O.CHECK_COMPARE, (op, 2, target, 0))
            return
        self.expr(cond)
        self.emit(O.JUMP_FALSE, target)

    # -- statements: each leaves the stack as it found it
    def stmt(self, s):
        kind = s[0]
        fused = not self.simple
        if kind == "set":
            _, name, e = s
            if fused and _is_const(e):
                self.emit(O.FAST_STORE_CONST, (self.slot[name], e[1], 0, 0))
            else:
                self.expr(e)
                self.emit(O.FAST_STORE, self.slot[name])
        elif kind == "inc":
            _, name, op, e = s
            slot = self.slot[name]
            if fused and _is_const(e):
                self.emit(O.FAST_INPLACE_CONST, (op, slot, e[1], 0))
            elif fused:
                self.expr(e)
                self.emit(O.FAST_INPLACE, (op, slot, 0, 0))
            else:
                self.emit(O.FAST, slot)
                self.expr(e)
                self.emit(O.OBJECT_INPLACE, (op << 8) | 2)
                self.emit(O.FAST_STORE, slot)
        elif kind == "setitem":
            _, a, k, v = s
            if fused and _is_local(a) and _is_local(k):
                sa, sk = self.slot[a[1]], self.slot[k[1]]
                if _is_local(v):
                    self.emit(O.FAST_ITEM_FAST_STORE_FAST, (sa, sk, self.slot[v[1]], 0))
                elif _is_const(v):
                    self.emit(O.FAST_ITEM_FAST_STORE_CONST, (sa, sk, v[1], 0))
                else:
                    self.expr(v)
                    self.emit(O.FAST_ITEM_FAST_STORE, (sa, sk, 0, 0))
            elif fused and _is_local(a):
                # the key, then the value, on the stack
                self.expr(k)
                self.expr(v)
                self.emit(O.FAST_ITEM_STORE, self.slot[a[1]])
            else:
                self.expr(a)
                self.expr(k)
                self.expr(v)
                self.emit(O.ITEM_STORE, None)
        elif kind == "incitem":
            _, a, k, op, v = s
            if fused and _is_local(a) and _is_local(k):
                sa, sk = self.slot[a[1]], self.slot[k[1]]
                if _is_const(v):
                    self.emit(O.FAST_ITEM_FAST_INPLACE_CONST, (op, sa, sk, v[1]))
                else:
                    self.expr(v)
                    self.emit(O.FAST_ITEM_FAST_INPLACE, ((op << 8) | 1, sa, sk, 0))
            else:
                self.expr(a)
                self.expr(k)
                self.expr(v)
                self.emit(O.ITEM_INPLACE, (op << 8) | 1)
        elif kind == "setattr":
            _, o, name, v = s
            if fused and _is_local(o):
                self.expr(v)
                self.emit(O.FAST_ATTR_STORE, (self.slot[o[1]], name, 0, 0))
            else:
                self.expr(o)
                self.expr(v)
                self.emit(O.ATTR_STORE, name)
        elif kind == "incattr":
            _, o, name, op, v = s
            if fused and _is_local(o):
                self.expr(v)
                self.emit(O.FAST_ATTR_INPLACE, ((op << 8) | 1, self.slot[o[1]], name, 0))
            else:
                self.expr(o)
                self.expr(v)
                self.emit(O.ATTR_INPLACE, ((op << 8) | 1, name, 0, 0))
        elif kind == "while":
            _, cond, body = s
            end = self.label("end")
            self.emit(O.PUSH_LOOP)
            self.test(cond, end)
            self.block(body)
            self.emit(O.CONTINUE, 0)
            self.emit(O.LABEL, end)
            self.emit(O.POP_LOOP)
            self.emit(O.POP, 1)
        elif kind == "for":
            _, name, start, stop, body = s
            self.stmt(Set(name, start))
            self.stmt(While(Cmp(Cmp_.LT, L(name), stop), [*body, Inc(name, Op.ADD, K(1))]))
        elif kind == "if":
            _, cond, then, orelse = s
            other = self.label("else")
            self.test(cond, other)
            self.block(then)
            if orelse:
                done = self.label("fi")
                self.emit(O.JUMP, done)
                self.emit(O.LABEL, other)
                self.block(orelse)
                self.emit(O.LABEL, done)
            else:
                self.emit(O.LABEL, other)
        elif kind == "break":
            self.emit(O.BREAK, 0)
        elif kind == "do":
            self.expr(s[1])
            self.emit(O.POP, 1)
        elif kind == "return":
            e = s[1]
            if fused and _is_local(e):
                self.emit(O.RETURN_FAST, self.slot[e[1]])
            else:
                self.expr(e)
                self.emit(O.RETURN, 1)
        else:
            raise ValueError("not a statement: %r" % (s,))
