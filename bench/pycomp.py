"""A compiler from a subset of Python to instruction rows, for the benchmarks
and the differential tests.

The source of a module is parsed with the stdlib `ast`, prepared (inline
comprehensions get private names for their variables), analysed for scopes
(every name of a scope becomes local, closure or global) and compiled into
one `Code` per function and one for the module body. The module body runs
at once in a namespace over a fresh `ModuleNamespace`, so that its functions
and classes exist afterwards:

    ns = compile_module(source, simple=False, cache=True)
    lib.demand_call(ns["main"], 10)

Layout:

- Every name lives in a fast slot. A function's locals (its formals first,
  in the order the formals bind them, then its other locals and hidden
  temporaries) are raw slots; the variables it shares with enclosing
  functions are closure slots, passed through every function in between;
  module-level names and builtins are global slots sharing the module's
  cells. The module body itself runs in a namespace whose slots are all
  global, so module-level code reads and writes the module's cells too.
- A class body runs in a collector namespace (PUSH_COLLECT ... POP_COLLECT)
  whose locals are the names it assigns, then BUILD_CLASS; methods that use
  zero-argument `super()` close over its `__class__`, which BUILD_CLASS fills.
- Loops are loop and for-each extents whose CONTINUE polls; no jump goes
  backwards. A loop with an `else` breaks with True, so that the loop's
  result tells a break from an exhausted loop.
- List, set and dict comprehensions are inline loops in functions and at
  module level, with their variables renamed so that they do not leak; in a
  class body they are `list()`, `set()` or `dict()` of a generator
  expression. Generator expressions are generator functions.

`simple=True` emits what a simple compiler emits: every operand pushed, then
the generic opcodes (FAST, CONST, OBJECT_OPERAND, OBJECT_COMPARE,
CHECK_COMPARE, ITEM, ATTR, CALL, CALL_ATTR, ...). `simple=False` emits the
fused opcodes that read operands where they lie (FAST_OPERAND_CONST,
CHECK_COMPARE_FAST, FAST_ATTR, CALL_FAST_ATTR, FAST_INPLACE*, FAST_ITEM_*,
ITER_NEXT_STORE_FAST, RETURN_FAST, FAST2 ...).

Where a compiled program differs from CPython by construction:

- A compiled function called from host code gives a `Coroutine`, as every
  compiled function does; the special methods of compiled classes are
  wrapped by the class builder and answer host protocols directly. A
  compiled function handed to a host callable as a callback (a `key=`, a
  builtin `map`) therefore does not give its value there.
- The fused augmented assignments (`x += e`, `o.a += e`, `c[k] += e`) read
  the old value after evaluating `e`; a store `o.a = v` or `c[k] = v`
  evaluates the target's object (and key) before the value, except where a
  fused opcode reads them from their slots.
- A compiled generator is the runtime's AsyncGenerator: host code iterates
  it (`for`, `sum`, `list`, `zip`, `next(iter(g))`), but `next(g)` itself
  is a TypeError, and stepping a generator while it runs raises the
  runtime's RuntimeError where CPython raises ValueError.
- Error messages of the runtime itself (an unbound name, a bad argument
  count, a bad unpack) are the runtime's own.

Decorators are applied as calls, innermost first. `wrap=True` emits the
layout of a compiler that makes every escaping function host-callable: each
def and lambda that is not a generator is passed to `demand` when it is
made, except undecorated methods (the class builder wraps those).

Anything outside the subset raises NotImplementedError naming the construct.
"""

import ast
import builtins
import operator

import qelvani.lib as lib

O = lib.OpCode
Op = lib.Operand
Cmp = lib.Compare

LEFT_CONST = 0x10   # CMPSRC: field 1 is a constant
RIGHT_CONST = 0x20  # CMPSRC: field 2 is a constant
STAR_ARGS = 0x1     # a positional iterable on the stack
STAR_KWARGS = 0x2   # a keyword mapping above it

BINARY = {ast.Add: Op.ADD, ast.Sub: Op.SUBTRACT, ast.Mult: Op.MULTIPLY, ast.Mod: Op.MODULO,
          ast.BitAnd: Op.BIT_AND, ast.BitOr: Op.BIT_OR, ast.BitXor: Op.BIT_XOR,
          ast.LShift: Op.BIT_LEFT, ast.RShift: Op.BIT_RIGHT, ast.Div: Op.TRUE_DIVIDE,
          ast.FloorDiv: Op.FLOOR_DIVIDE, ast.MatMult: Op.MATRIX_MULTIPLY, ast.Pow: Op.POWER}
COMPARE = {ast.Lt: Cmp.LT, ast.LtE: Cmp.LE, ast.Eq: Cmp.EQ, ast.NotEq: Cmp.NE, ast.Gt: Cmp.GT,
           ast.GtE: Cmp.GE, ast.Is: Cmp.IS, ast.IsNot: Cmp.IS_NOT, ast.In: Cmp.IN,
           ast.NotIn: Cmp.NOT_IN}
UNARY_CALL = {ast.USub: operator.neg, ast.UAdd: operator.pos}
CONVERSION = {ord("s"): str, ord("r"): repr, ord("a"): ascii}
MAX_POSITION = 65535


def unsupported(node, what=None):
    """The error for a construct outside the subset, with its line."""
    what = what or type(node).__name__
    line = getattr(node, "lineno", None)
    where = " (line %d)" % line if line else ""
    return NotImplementedError("pycomp does not compile %s%s" % (what, where))


def raise_from(exc, cause):
    """The exception `raise exc from cause` raises: classes are instantiated
    and the cause recorded (which also suppresses the context)."""
    if isinstance(exc, type) and issubclass(exc, BaseException):
        exc = exc()
    if not isinstance(exc, BaseException):
        raise TypeError("exceptions must derive from BaseException")
    if isinstance(cause, type) and issubclass(cause, BaseException):
        cause = cause()
    elif cause is not None and not isinstance(cause, BaseException):
        raise TypeError("exception causes must derive from BaseException")
    exc.__cause__ = cause
    return exc


# ---------------------------------------------------------------------------
# Preparation: inline comprehensions get private variables; class-level
# comprehensions become calls over generator expressions.

def _target_names(target, out):
    """The names a target binds, appended to out."""
    if isinstance(target, ast.Name):
        out.append(target.id)
    elif isinstance(target, (ast.Tuple, ast.List)):
        for elt in target.elts:
            _target_names(elt, out)
    elif isinstance(target, ast.Starred):
        _target_names(target.value, out)
    return out


def _lambda_params(args):
    params = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    params += [a.arg for a in (args.vararg, args.kwarg) if a is not None]
    return params


class _Renamer(ast.NodeTransformer):
    """Renames the variables of one comprehension inside its own parts,
    leaving alone the names that a nested lambda or comprehension binds
    again."""

    def __init__(self, names):
        self.names = names

    def visit_Name(self, node):
        if node.id in self.names:
            return ast.copy_location(ast.Name(id=self.names[node.id], ctx=node.ctx), node)
        return node

    def shadowed(self, bound, node, parts):
        outer = self.names
        self.names = {k: v for k, v in outer.items() if k not in bound}
        try:
            for part in parts:
                setattr(node, part, self.visit(getattr(node, part)))
        finally:
            self.names = outer

    def visit_Lambda(self, node):
        node.args.defaults = [self.visit(d) for d in node.args.defaults]
        node.args.kw_defaults = [d if d is None else self.visit(d) for d in node.args.kw_defaults]
        self.shadowed(set(_lambda_params(node.args)), node, ["body"])
        return node

    def comprehension(self, node, parts):
        first = node.generators[0]
        first.iter = self.visit(first.iter)
        bound = set()
        for gen in node.generators:
            bound.update(_target_names(gen.target, []))
        outer = self.names
        self.names = {k: v for k, v in outer.items() if k not in bound}
        try:
            for i, gen in enumerate(node.generators):
                if i:
                    gen.iter = self.visit(gen.iter)
                gen.ifs = [self.visit(c) for c in gen.ifs]
            for part in parts:
                setattr(node, part, self.visit(getattr(node, part)))
        finally:
            self.names = outer
        return node

    def visit_GeneratorExp(self, node):
        return self.comprehension(node, ["elt"])

    def visit_ListComp(self, node):
        return self.comprehension(node, ["elt"])

    def visit_SetComp(self, node):
        return self.comprehension(node, ["elt"])

    def visit_DictComp(self, node):
        return self.comprehension(node, ["key", "value"])


class _Prepare(ast.NodeTransformer):
    """Gives inline comprehensions private variable names and turns
    comprehensions in class bodies into calls of list, set or dict over a
    generator expression (a class body cannot hold their loop variables)."""

    def __init__(self):
        self.kinds = ["module"]
        self.count = 0

    def inside(self, kind, node, fields):
        self.kinds.append(kind)
        try:
            for field in fields:
                value = getattr(node, field)
                if isinstance(value, list):
                    setattr(node, field, [self.visit(v) for v in value])
                else:
                    setattr(node, field, self.visit(value))
        finally:
            self.kinds.pop()
        return node

    def visit_FunctionDef(self, node):
        node.args = self.visit(node.args)
        node.decorator_list = [self.visit(d) for d in node.decorator_list]
        return self.inside("function", node, ["body"])

    def visit_Lambda(self, node):
        node.args = self.visit(node.args)
        return self.inside("function", node, ["body"])

    def visit_ClassDef(self, node):
        node.bases = [self.visit(b) for b in node.bases]
        node.keywords = [self.visit(k) for k in node.keywords]
        return self.inside("class", node, ["body"])

    def visit_GeneratorExp(self, node):
        first = node.generators[0]
        first.iter = self.visit(first.iter)
        self.kinds.append("function")
        try:
            for i, gen in enumerate(node.generators):
                if i:
                    gen.iter = self.visit(gen.iter)
                gen.target = self.visit(gen.target)
                gen.ifs = [self.visit(c) for c in gen.ifs]
            node.elt = self.visit(node.elt)
        finally:
            self.kinds.pop()
        return node

    def inline(self, node, parts, maker):
        if self.kinds[-1] == "class":
            if maker is dict:
                elt = ast.Tuple(elts=[node.key, node.value], ctx=ast.Load())
            else:
                elt = node.elt
            gen = ast.copy_location(ast.GeneratorExp(elt=elt, generators=node.generators), node)
            call = ast.Call(func=ast.Constant(value=maker), args=[gen], keywords=[])
            return self.visit(ast.copy_location(call, node))
        self.count += 1
        names = {}
        for gen in node.generators:
            for name in _target_names(gen.target, []):
                names.setdefault(name, "%s.c%d" % (name, self.count))
        renamer = _Renamer(names)
        first = node.generators[0]
        first.target = renamer.visit(first.target)
        first.ifs = [renamer.visit(c) for c in first.ifs]
        for gen in node.generators[1:]:
            gen.iter = renamer.visit(gen.iter)
            gen.target = renamer.visit(gen.target)
            gen.ifs = [renamer.visit(c) for c in gen.ifs]
        for part in parts:
            setattr(node, part, renamer.visit(getattr(node, part)))
        return self.generic_visit(node)

    def visit_ListComp(self, node):
        return self.inline(node, ["elt"], list)

    def visit_SetComp(self, node):
        return self.inline(node, ["elt"], set)

    def visit_DictComp(self, node):
        return self.inline(node, ["key", "value"], dict)


# ---------------------------------------------------------------------------
# Scope analysis: which names each scope binds and uses, then for each name
# whether it is local, closure (free) or global there.

class Scope:
    """One scope: the module, a function (def, lambda, generator expression)
    or a class body. After resolution `kinds` maps each name to "local",
    "free" or "global"."""

    def __init__(self, kind, name, node, parent):
        self.kind = kind
        self.name = name
        self.node = node
        self.parent = parent
        self.children = []
        self.params = []
        self.bound = {}
        self.used = {}
        self.globals_decl = set()
        self.nonlocals_decl = set()
        self.generator = False
        self.class_cell = False
        self.kinds = {}
        self.temps = []
        self.spec = None
        if parent is not None:
            parent.children.append(self)

    def binds(self, name):
        """Whether the name is a local of this scope."""
        return (name in self.bound or name in self.params) and name not in self.globals_decl \
            and name not in self.nonlocals_decl

    def layout(self):
        """The local, closure and global symbols, in slot order."""
        if self.kind == "module":
            names = [n for n in self.kinds] + self.temps
            return (), (), tuple(names)
        local = list(self.params)
        local += [n for n, k in self.kinds.items() if k == "local" and n not in local]
        local += self.temps
        free = [n for n, k in self.kinds.items() if k == "free"]
        glob = [n for n, k in self.kinds.items() if k == "global"]
        return tuple(local), tuple(free), tuple(glob)

    def nspec(self):
        if self.spec is None:
            local, free, glob = self.layout()
            self.spec = lib.NamespaceSpec(self.name, local, free, glob)
            self.slot_of = {n: i for i, n in enumerate(local + free + glob)}
        return self.spec

    def slot(self, name):
        self.nspec()
        return self.slot_of[name]


class _Analyzer(ast.NodeVisitor):
    """Records, for one scope, the names it binds and uses, and makes the
    scopes nested in it."""

    def __init__(self, scope):
        self.scope = scope

    def bind(self, name):
        self.scope.bound.setdefault(name, None)

    def use(self, name):
        self.scope.used.setdefault(name, None)

    def body(self, stmts):
        for s in stmts:
            self.visit(s)

    def visit_Name(self, node):
        if isinstance(node.ctx, ast.Load):
            self.use(node.id)
            if node.id == "__class__" and self.scope.kind == "function":
                self.class_cell_user(node)
        else:
            self.bind(node.id)

    def visit_Global(self, node):
        self.scope.globals_decl.update(node.names)

    def visit_Nonlocal(self, node):
        self.scope.nonlocals_decl.update(node.names)

    def function(self, node, name, args, body):
        for d in args.defaults + [d for d in args.kw_defaults if d is not None]:
            self.visit(d)
        child = Scope("function", name, node, self.scope)
        if args.posonlyargs:
            raise unsupported(node, "positional-only parameters")
        child.params = [a.arg for a in args.args]
        if args.vararg:
            child.params.append(args.vararg.arg)
        child.params += [a.arg for a in args.kwonlyargs]
        if args.kwarg:
            child.params.append(args.kwarg.arg)
        inner = _Analyzer(child)
        if isinstance(body, list):
            inner.body(body)
        else:
            inner.visit(body)
        return child

    def visit_FunctionDef(self, node):
        for d in node.decorator_list:
            self.visit(d)
        self.bind(node.name)
        node.scope = self.function(node, node.name, node.args, node.body)

    def visit_AsyncFunctionDef(self, node):
        raise unsupported(node, "async functions")

    def visit_Lambda(self, node):
        node.scope = self.function(node, "<lambda>", node.args, node.body)

    def visit_ClassDef(self, node):
        if node.decorator_list:
            raise unsupported(node, "class decorators")
        for b in node.bases:
            self.visit(b)
        for k in node.keywords:
            self.visit(k.value)
        self.bind(node.name)
        child = Scope("class", node.name, node, self.scope)
        child.bound.update({"__module__": None, "__qualname__": None})
        _Analyzer(child).body(node.body)
        node.scope = child

    def visit_GeneratorExp(self, node):
        self.visit(node.generators[0].iter)
        child = Scope("function", "<genexpr>", node, self.scope)
        child.params = [".0"]
        child.generator = True
        inner = _Analyzer(child)
        for i, gen in enumerate(node.generators):
            if i:
                inner.visit(gen.iter)
            inner.visit(gen.target)
            for c in gen.ifs:
                inner.visit(c)
        inner.visit(node.elt)
        node.scope = child

    def visit_Yield(self, node):
        self.scope.generator = True
        self.generic_visit(node)

    visit_YieldFrom = visit_Yield

    def visit_ExceptHandler(self, node):
        if node.name:
            self.bind(node.name)
        self.generic_visit(node)

    def visit_Call(self, node):
        if isinstance(node.func, ast.Name) and node.func.id == "super" and not node.args \
                and not node.keywords:
            # super(__class__, <first argument>)
            if self.scope.kind != "function" or not self.scope.params:
                raise unsupported(node, "super() outside a method")
            self.use("__class__")
            self.use(self.scope.params[0])
            self.class_cell_user(node)
        self.generic_visit(node)

    def class_cell_user(self, node):
        """The function reads __class__: the nearest enclosing class keeps
        it in a cell, which BUILD_CLASS fills."""
        p = self.scope.parent
        while p is not None and p.kind != "class":
            p = p.parent
        if p is None:
            raise unsupported(node, "super() outside a class")
        p.class_cell = True


def _enclosing_kind(scope, name):
    """How a name that scope does not bind resolves: "free" when an
    enclosing function (or, for __class__, a class) binds it, else global."""
    p = scope.parent
    while p is not None:
        if p.kind == "module":
            return "global"
        if p.kind == "class":
            if name == "__class__" and p.class_cell:
                return "free"
        elif name in p.globals_decl:
            return "global"
        elif p.binds(name) or name in p.nonlocals_decl:
            return "free"
        p = p.parent
    return "global"


def _resolve(scope):
    """Resolves every name of scope and its children, then makes each
    function or class between a closure and the scope that binds the
    variable pass the cell on."""
    names = dict.fromkeys(scope.params)
    names.update(scope.bound)
    names.update(scope.used)
    if scope.kind == "class" and scope.class_cell:
        names["__class__"] = None
    for name in names:
        if scope.kind == "module" or name in scope.globals_decl:
            kind = "global"
        elif name in scope.nonlocals_decl:
            if _enclosing_kind(scope, name) != "free":
                raise SyntaxError("no binding for nonlocal '%s' found" % name)
            kind = "free"
        elif scope.binds(name) or (scope.kind == "class" and name == "__class__"
                                   and scope.class_cell):
            kind = "local"
        else:
            kind = _enclosing_kind(scope, name)
        scope.kinds[name] = kind
    for child in scope.children:
        _resolve(child)
        for name, kind in child.kinds.items():
            if kind == "free":
                _pass_through(scope, name)


def _pass_through(scope, name):
    """Makes scope relay the cell of name from further out, unless it binds
    the variable itself."""
    if scope.kind == "module":
        return
    if scope.kind == "function" and scope.binds(name):
        return
    if scope.kind == "class" and name == "__class__" and scope.class_cell:
        return
    if scope.kind == "class" and scope.kinds.get(name) == "local":
        raise unsupported(scope.node, "a class body binding '%s', which its methods take "
                                      "from an enclosing function," % name)
    scope.kinds[name] = "free"


# ---------------------------------------------------------------------------
# Code generation.

class _Slot:
    """A fast-slot operand, resolved once the scope's layout is final
    (temporaries are added while its code is generated)."""

    __slots__ = ("scope", "name")

    def __init__(self, scope, name):
        self.scope = scope
        self.name = name


class _SpecOf:
    """The NamespaceSpec of a class scope, built once its body is compiled."""

    __slots__ = ("scope",)

    def __init__(self, scope):
        self.scope = scope


def _fix(value):
    if isinstance(value, _Slot):
        return value.scope.slot(value.name)
    if isinstance(value, _SpecOf):
        return value.scope.nspec()
    return value


def _finish(rows):
    """The rows with every slot and NamespaceSpec placeholder resolved."""
    out = []
    for op, arg in rows:
        if type(arg) is tuple and op.style == lib.OpStyle.EXTRA:
            arg = tuple(_fix(f) for f in arg)
        else:
            arg = _fix(arg)
        out.append((op, arg))
    return out


_MERGE = {O.FAST: (O.FAST2, O.FAST3, O.FAST4), O.CONST: (O.CONST2, O.CONST3, O.CONST4)}


def _peephole(rows):
    """Runs of two to four FAST (or CONST) rows become one FAST2 .. FAST4
    (CONST2 .. CONST4) row."""
    out = []
    i = 0
    while i < len(rows):
        op, arg = rows[i]
        if op in _MERGE:
            j = i
            while j < len(rows) and j - i < 4 and rows[j][0] is op:
                j += 1
            if j - i >= 2:
                fields = tuple(r[1] for r in rows[i:j])
                out.append((_MERGE[op][j - i - 2], fields + (0,) * (4 - len(fields))))
                i = j
                continue
        out.append((op, arg))
        i += 1
    return out


def _const(node):
    """(True, value) for a constant expression: a literal, a negated number,
    a tuple of constants; else (False, None)."""
    if isinstance(node, ast.Constant):
        return True, node.value
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        ok, v = _const(node.operand)
        if ok and type(v) in (int, float, complex):
            return True, (-v if isinstance(node.op, ast.USub) else +v)
    if isinstance(node, ast.Tuple) and isinstance(node.ctx, ast.Load):
        values = [_const(e) for e in node.elts]
        if all(ok for ok, _ in values):
            return True, tuple(v for _, v in values)
    return False, None


class _Loop:
    """A loop being compiled: whether its break must say so (the loop has
    an else)."""

    def __init__(self, has_else):
        self.has_else = has_else


class _Unit:
    """Generates the rows of one code: a function, or the module body. A
    class body is generated inline, into the rows of the code around it,
    with its own scope for slots."""

    def __init__(self, compiler, scope):
        self.c = compiler
        self.simple = compiler.simple
        self.scope = scope
        self.rows = []
        self.loops = []
        self.labels = 0
        self.free_temps = {}

    # -- rows, labels, slots, temporaries
    def emit(self, op, arg=None):
        self.rows.append((op, arg))

    def label(self, hint="L"):
        self.labels += 1
        return "%s%d" % (hint, self.labels)

    def place(self, label):
        self.emit(O.LABEL, label)

    def slot(self, name):
        return _Slot(self.scope, name)

    def temp(self):
        """A hidden local of the current scope for a value in flight;
        release it with untemp."""
        pool = self.free_temps.setdefault(self.scope, [])
        if pool:
            return pool.pop()
        name = ".t%d" % len(self.scope.temps)
        self.scope.temps.append(name)
        return name

    def untemp(self, name):
        self.free_temps[self.scope].append(name)

    def position(self, node):
        line = getattr(node, "lineno", None)
        if line is not None:
            self.emit(O.POSITION, (min(line, MAX_POSITION), min(node.col_offset, MAX_POSITION)))

    # -- operand classes for the fused forms
    def is_slot(self, node):
        return isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)

    def fused(self):
        return not self.simple

    # -- statements
    def block(self, stmts):
        for s in stmts:
            self.stmt(s)

    def stmt(self, node):
        method = getattr(self, "stmt_" + type(node).__name__, None)
        if method is None:
            raise unsupported(node)
        self.position(node)
        method(node)

    def stmt_Expr(self, node):
        v = node.value
        if isinstance(v, ast.YieldFrom):
            self.expr(v.value)
            self.emit(O.YIELD_FROM, None)
            return
        if isinstance(v, ast.Constant):
            return  # a docstring or a bare literal: no effect
        self.expr(v)
        self.emit(O.POP, 1)

    def stmt_Pass(self, node):
        pass

    def stmt_Global(self, node):
        pass

    stmt_Nonlocal = stmt_Global

    def stmt_Assign(self, node):
        targets, value = node.targets, node.value
        if len(targets) == 1:
            self.assign(targets[0], value)
            return
        self.expr(value)
        for t in targets[:-1]:
            self.emit(O.DUP, 1)
            self.store_top(t)
        self.store_top(targets[-1])

    def assign(self, target, value):
        """target = value, with the fused stores where the operands allow."""
        if isinstance(target, ast.Name):
            ok, c = _const(value)
            if ok and self.fused():
                self.emit(O.FAST_STORE_CONST, (self.slot(target.id), c, 0, 0))
            else:
                self.expr(value)
                self.emit(O.FAST_STORE, self.slot(target.id))
        elif isinstance(target, ast.Attribute):
            obj = target.value
            if self.fused() and self.is_slot(obj):
                self.expr(value)
                self.emit(O.FAST_ATTR_STORE, (self.slot(obj.id), target.attr, 0, 0))
            else:
                self.expr(obj)
                self.expr(value)
                self.emit(O.ATTR_STORE, target.attr)
        elif isinstance(target, ast.Subscript):
            self.store_item(target, value)
        elif isinstance(target, (ast.Tuple, ast.List)):
            self.assign_unpack(target, value)
        else:
            raise unsupported(target, "assignment to %s" % type(target).__name__)

    def store_item(self, target, value):
        box, key = target.value, target.slice
        if self.fused() and self.is_slot(box):
            b = self.slot(box.id)
            ok, k = _const(key)
            if self.is_slot(key):
                self.expr(value)
                self.emit(O.FAST_ITEM_FAST_STORE, (b, self.slot(key.id), 0, 0))
            elif ok and not isinstance(key, ast.Slice):
                self.expr(value)
                self.emit(O.FAST_ITEM_CONST_STORE, (b, k, 0, 0))
            else:
                self.subscript_key(key)
                self.expr(value)
                self.emit(O.FAST_ITEM_STORE, b)
            return
        self.expr(box)
        self.subscript_key(key)
        self.expr(value)
        self.emit(O.ITEM_STORE, None)

    def assign_unpack(self, target, value):
        elts = target.elts
        if any(isinstance(e, ast.Starred) for e in elts):
            raise unsupported(target, "starred assignment targets")
        names = [e.id for e in elts if isinstance(e, ast.Name)]
        if (isinstance(value, (ast.Tuple, ast.List)) and len(value.elts) == len(elts)
                and len(names) == len(elts) and len(set(names)) == len(names)
                and not any(isinstance(v, ast.Starred) for v in value.elts)):
            # Distinct names: the values are stored last first, with no tuple.
            for v in value.elts:
                self.expr(v)
            for name in reversed(names):
                self.emit(O.FAST_STORE, self.slot(name))
            return
        self.expr(value)
        self.unpack_top(target)

    def unpack_top(self, target):
        """Unpacks the value on top into the elements of a tuple target, in
        order."""
        elts = target.elts
        if any(isinstance(e, ast.Starred) for e in elts):
            raise unsupported(target, "starred assignment targets")
        if (self.fused() and len(elts) == 2 and all(isinstance(e, ast.Name) for e in elts)):
            self.emit(O.UNPACK_FAST, (self.slot(elts[0].id), self.slot(elts[1].id), 0, 0))
            return
        self.emit(O.UNPACK, len(elts))
        for e in elts:
            self.store_top(e)

    def store_top(self, target):
        """Stores the value on top of the stack into target (popping it)."""
        if isinstance(target, ast.Name):
            self.emit(O.FAST_STORE, self.slot(target.id))
        elif isinstance(target, (ast.Tuple, ast.List)):
            self.unpack_top(target)
        elif isinstance(target, ast.Attribute):
            obj = target.value
            if self.fused() and self.is_slot(obj):
                self.emit(O.FAST_ATTR_STORE, (self.slot(obj.id), target.attr, 0, 0))
                return
            t = self.temp()
            self.emit(O.FAST_STORE, self.slot(t))
            self.expr(obj)
            self.emit(O.FAST_TAKE, self.slot(t))
            self.emit(O.ATTR_STORE, target.attr)
            self.untemp(t)
        elif isinstance(target, ast.Subscript):
            box, key = target.value, target.slice
            if self.fused() and self.is_slot(box) and self.is_slot(key):
                self.emit(O.FAST_ITEM_FAST_STORE, (self.slot(box.id), self.slot(key.id), 0, 0))
                return
            t = self.temp()
            self.emit(O.FAST_STORE, self.slot(t))
            self.expr(box)
            self.subscript_key(key)
            self.emit(O.FAST_TAKE, self.slot(t))
            self.emit(O.ITEM_STORE, None)
            self.untemp(t)
        else:
            raise unsupported(target, "assignment to %s" % type(target).__name__)

    def stmt_AugAssign(self, node):
        op = BINARY[type(node.op)]
        target, value = node.target, node.value
        ok, c = _const(value)
        if isinstance(target, ast.Name):
            s = self.slot(target.id)
            if self.fused() and ok:
                self.emit(O.FAST_INPLACE_CONST, (op, s, c, 0))
            elif self.fused():
                self.expr(value)
                self.emit(O.FAST_INPLACE, (op, s, 0, 0))
            else:
                self.emit(O.FAST, s)
                self.expr(value)
                self.emit(O.OBJECT_INPLACE, (op << 8) | 2)
                self.emit(O.FAST_STORE, s)
        elif isinstance(target, ast.Attribute):
            obj = target.value
            if self.simple:
                self.expr(obj)
                self.emit(O.DUP, 1)
                self.emit(O.ATTR, target.attr)
                self.expr(value)
                self.emit(O.OBJECT_INPLACE, (op << 8) | 2)
                self.emit(O.ATTR_STORE, target.attr)
            elif self.is_slot(obj):
                self.expr(value)
                self.emit(O.FAST_ATTR_INPLACE, ((op << 8) | 1, self.slot(obj.id), target.attr, 0))
            else:
                self.expr(obj)
                self.expr(value)
                self.emit(O.ATTR_INPLACE, ((op << 8) | 1, target.attr, 0, 0))
        elif isinstance(target, ast.Subscript):
            box, key = target.value, target.slice
            okk, k = _const(key)
            okk = okk and not isinstance(key, ast.Slice)
            if self.simple:
                self.expr(box)
                self.subscript_key(key)
                self.emit(O.DUP, 2)
                self.emit(O.ITEM, None)
                self.expr(value)
                self.emit(O.OBJECT_INPLACE, (op << 8) | 2)
                self.emit(O.ITEM_STORE, None)
            elif self.is_slot(box) and (self.is_slot(key) or okk):
                b = self.slot(box.id)
                if self.is_slot(key):
                    kf, form, form_c = self.slot(key.id), O.FAST_ITEM_FAST_INPLACE, \
                        O.FAST_ITEM_FAST_INPLACE_CONST
                else:
                    kf, form, form_c = k, O.FAST_ITEM_CONST_INPLACE, O.FAST_ITEM_CONST_INPLACE_CONST
                if ok:
                    self.emit(form_c, (op, b, kf, c))
                else:
                    self.expr(value)
                    self.emit(form, ((op << 8) | 1, b, kf, 0))
            else:
                self.expr(box)
                self.subscript_key(key)
                self.expr(value)
                self.emit(O.ITEM_INPLACE, (op << 8) | 1)
        else:
            raise unsupported(target, "augmented assignment to %s" % type(target).__name__)

    def stmt_Return(self, node):
        v = node.value
        ok, c = (True, None) if v is None else _const(v)
        if ok:
            self.return_const(c)
        elif self.fused() and self.is_slot(v):
            self.emit(O.RETURN_FAST, self.slot(v.id))
        else:
            self.expr(v)
            self.emit(O.RETURN, 1)

    def return_const(self, c):
        if self.simple:
            self.emit(O.CONST, c)
            self.emit(O.RETURN, 1)
        else:
            self.emit(O.RETURN_CONST, c)

    def stmt_If(self, node):
        other = self.label("else")
        self.branch(node.test, other, False)
        self.block(node.body)
        if node.orelse:
            done = self.label("fi")
            self.emit(O.JUMP, done)
            self.place(other)
            self.block(node.orelse)
            self.place(done)
        else:
            self.place(other)

    def loop_end(self, node):
        """After POP_LOOP or POP_FOREACH: the loop's result is on the stack
        (True when a break left it); run the else unless it was a break."""
        if node.orelse:
            skip = self.label("broke")
            self.emit(O.JUMP_TRUE, skip)
            self.block(node.orelse)
            self.place(skip)
        else:
            self.emit(O.POP, 1)

    def stmt_While(self, node):
        end = self.label("wend")
        self.emit(O.PUSH_LOOP, None)
        ok, c = _const(node.test)
        if not (ok and c):
            self.branch(node.test, end, False)
        self.loops.append(_Loop(bool(node.orelse)))
        self.block(node.body)
        self.loops.pop()
        self.emit(O.CONTINUE, 0)
        self.place(end)
        self.emit(O.POP_LOOP, None)
        self.loop_end(node)

    def stmt_For(self, node):
        end = self.label("fend")
        self.expr(node.iter)
        self.emit(O.PUSH_FOREACH, None)
        self.iter_next(node.target, end)
        self.loops.append(_Loop(bool(node.orelse)))
        self.block(node.body)
        self.loops.pop()
        self.emit(O.CONTINUE, 0)
        self.place(end)
        self.emit(O.POP_FOREACH, None)
        self.loop_end(node)

    def iter_next(self, target, end):
        """The for-each step right after PUSH_FOREACH: the next item into
        target, or a jump to end."""
        if self.fused() and isinstance(target, ast.Name):
            self.emit(O.ITER_NEXT_STORE_FAST, (self.slot(target.id), end, 0, 0))
        else:
            self.emit(O.ITER_NEXT, end)
            self.store_top(target)

    def stmt_Break(self, node):
        if not self.loops:
            raise SyntaxError("'break' outside loop")
        if self.loops[-1].has_else:
            self.emit(O.CONST, True)
            self.emit(O.BREAK, 1)
        else:
            self.emit(O.BREAK, 0)

    def stmt_Continue(self, node):
        if not self.loops:
            raise SyntaxError("'continue' not properly in loop")
        self.emit(O.CONTINUE, 0)

    def stmt_Raise(self, node):
        if node.exc is None:
            self.emit(O.RAISE, 0)
            return
        if node.cause is not None:
            self.emit(O.CONST, raise_from)
            self.expr(node.exc)
            self.expr(node.cause)
            self.emit(O.CALL, 2)
        else:
            self.expr(node.exc)
        self.emit(O.RAISE, 1)

    def stmt_Try(self, node):
        if node.finalbody:
            fin = self.label("fin")
            self.emit(O.PUSH_FINALLY, fin)
            self.try_except(node)
            self.emit(O.CONST, None)
            self.emit(O.CLEAR_FINALLY, None)
            self.place(fin)
            self.block(node.finalbody)
            self.emit(O.POP_FINALLY, None)
            self.emit(O.POP, 1)
        else:
            self.try_except(node)

    def try_except(self, node):
        """The body with its handlers and else; the stack as it was."""
        if not node.handlers:
            self.block(node.body)
            self.block(node.orelse)
            return
        handler, end = self.label("exc"), self.label("tend")
        self.emit(O.PUSH_TRY, handler)
        self.block(node.body)
        self.emit(O.CLEAR_TRY, None)
        # A cleared try catches nothing: the else runs unprotected.
        self.block(node.orelse)
        self.emit(O.CONST, None)
        self.emit(O.JUMP, end)
        self.place(handler)
        for h in node.handlers:
            nomatch = self.label("nomatch")
            if h.type is not None:
                self.expr(h.type)
                self.emit(O.CHECK_EXCEPTION, nomatch)
            if h.name:
                self.emit(O.EXCEPTION, None)
                self.emit(O.FAST_STORE, self.slot(h.name))
            self.block(h.body)
            if h.name:
                self.emit(O.FAST_CLEAR, self.slot(h.name))
            self.emit(O.CONST, None)
            self.emit(O.JUMP, end)
            self.place(nomatch)
        self.emit(O.RAISE, 0)
        self.place(end)
        self.emit(O.POP_TRY, None)
        self.emit(O.POP, 1)

    def stmt_TryStar(self, node):
        raise unsupported(node, "try/except*")

    def stmt_With(self, node):
        self.with_items(node.items, node.body)

    def with_items(self, items, body):
        item, rest = items[0], items[1:]
        self.expr(item.context_expr)
        target = item.optional_vars
        t = None
        if target is None:
            name = None
        elif isinstance(target, ast.Name):
            name = target.id
        else:
            t = name = self.temp()
        self.emit(O.PUSH_WITH, name)
        if t is not None:
            self.emit(O.FAST_TAKE, self.slot(t))
            self.store_top(target)
            self.untemp(t)
        if rest:
            self.with_items(rest, body)
        else:
            self.block(body)
        # The body's value: an exit that swallows an exception leaves None
        # in its place, so both ways out leave one value.
        self.emit(O.CONST, None)
        self.emit(O.POP_WITH, None)
        self.emit(O.POP, 1)

    def stmt_FunctionDef(self, node):
        # Decorators are evaluated before the function is made and applied
        # innermost first: @a @b def f -> a(b(f)).
        for d in node.decorator_list:
            self.expr(d)
        self.make_function(node, node.args, node.scope)
        for _ in node.decorator_list:
            self.emit(O.CALL, 1)
        self.emit(O.FAST_STORE, self.slot(node.name))

    def stmt_ClassDef(self, node):
        meta = None
        for k in node.keywords:
            if k.arg != "metaclass":
                raise unsupported(node, "class keyword arguments other than metaclass")
            meta = k.value
        if any(isinstance(b, ast.Starred) for b in node.bases):
            raise unsupported(node, "starred class bases")
        self.emit(O.CONST, node.name)
        for b in node.bases:
            self.expr(b)
        self.emit(O.BUILD_ARGS, len(node.bases))
        if meta is not None:
            self.expr(meta)
        self.emit(O.BUILD_ARGS, 3 if meta is not None else 2)
        scope, outer = node.scope, self.scope
        self.emit(O.PUSH_COLLECT, _SpecOf(scope))
        self.scope = scope
        try:
            self.emit(O.CONST, self.c.module_name)
            self.emit(O.FAST_STORE, self.slot("__module__"))
            self.emit(O.CONST, self.qualname(scope))
            self.emit(O.FAST_STORE, self.slot("__qualname__"))
            for s in node.body:
                self.stmt(s)
                for t in scope.temps:
                    # A value in flight must not become a class attribute.
                    self.emit(O.FAST_CLEAR, self.slot(t))
        finally:
            self.scope = outer
        self.emit(O.POP_COLLECT, None)
        self.emit(O.BUILD_CLASS, None)
        self.emit(O.FAST_STORE, self.slot(node.name))

    def qualname(self, scope):
        parts = []
        s = scope
        while s is not None and s.kind != "module":
            parts.append(s.name)
            if s.parent is not None and s.parent.kind == "function":
                parts.append("<locals>")
            s = s.parent
        return ".".join(reversed(parts))

    def make_function(self, node, args, scope):
        """Pushes a new function of the scope, its defaults evaluated here.
        In the wrapped layout a function that may escape to host code (any
        def or lambda that is not a generator, outside a class body or
        decorated in one) is handed to `demand` as soon as it is made, so
        that a host caller gets its value."""
        wrap = self.c.wrap and not scope.generator and (
            self.scope.kind != "class" or getattr(node, "decorator_list", None))
        if wrap:
            self.emit(O.CONST, lib.demand)
        self._make_function(node, args, scope)
        if wrap:
            self.emit(O.CALL, 1)

    def _make_function(self, node, args, scope):
        spec = self.c.function_spec(scope, args)
        names = []
        npos = len(args.args) - len(args.defaults)
        for a, d in zip(args.args[npos:], args.defaults):
            self.expr(d)
            names.append(a.arg)
        for a, d in zip(args.kwonlyargs, args.kw_defaults):
            if d is not None:
                self.expr(d)
                names.append(a.arg)
        self.emit(O.CONST, spec)
        self.emit(O.BUILD_FUNCTION, (tuple(names), (), 0, 0))

    # -- conditions: jump to target when the truth of node is `when`
    def branch(self, node, target, when):
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
            self.branch(node.operand, target, not when)
        elif isinstance(node, ast.BoolOp):
            is_and = isinstance(node.op, ast.And)
            if is_and != when:
                # and-false / or-true: any operand decides alone
                for v in node.values:
                    self.branch(v, target, when)
            else:
                skip = self.label("sc")
                for v in node.values[:-1]:
                    self.branch(v, skip, not when)
                self.branch(node.values[-1], target, when)
                self.place(skip)
        elif isinstance(node, ast.Compare) and len(node.ops) == 1:
            if when:
                skip = self.label("cc")
                self.check_compare(node.ops[0], node.left, node.comparators[0], skip)
                self.emit(O.JUMP, target)
                self.place(skip)
            else:
                self.check_compare(node.ops[0], node.left, node.comparators[0], target)
        else:
            self.expr(node)
            self.emit(O.JUMP_TRUE if when else O.JUMP_FALSE, target)

    def check_compare(self, op, left, right, target):
        """Continues when `left op right` holds, else jumps to target."""
        kind = COMPARE[type(op)]
        okl, cl = _const(left)
        okr, cr = _const(right)
        if self.fused() and (self.is_slot(left) or self.is_slot(right)) \
                and (okl or self.is_slot(left)) and (okr or self.is_slot(right)):
            src = kind | (LEFT_CONST if okl else 0) | (RIGHT_CONST if okr else 0)
            fa = cl if okl else self.slot(left.id)
            fb = cr if okr else self.slot(right.id)
            self.emit(O.CHECK_COMPARE_FAST, (src, fa, fb, target))
            return
        self.expr(left)
        self.expr(right)
        self.emit(O.CHECK_COMPARE, (kind, 2, target, 0))

    # -- expressions: each pushes one value
    def expr(self, node):
        method = getattr(self, "expr_" + type(node).__name__, None)
        if method is None:
            raise unsupported(node)
        method(node)

    def expr_Constant(self, node):
        self.emit(O.CONST, node.value)

    def expr_Name(self, node):
        self.emit(O.FAST, self.slot(node.id))

    def expr_Tuple(self, node):
        ok, c = _const(node)
        if ok:
            self.emit(O.CONST, c)
        elif any(isinstance(e, ast.Starred) for e in node.elts):
            self.star_sequence(node.elts)
        else:
            for e in node.elts:
                self.expr(e)
            self.emit(O.BUILD_ARGS, len(node.elts))

    def expr_List(self, node):
        values = [_const(e) for e in node.elts]
        if any(isinstance(e, ast.Starred) for e in node.elts):
            self.emit(O.CONST, list)
            self.star_sequence(node.elts)
            self.emit(O.CALL, 1)
        elif node.elts and all(ok for ok, _ in values):
            self.emit(O.BUILD_LIST_CONST, tuple(v for _, v in values))
        else:
            for e in node.elts:
                self.expr(e)
            self.emit(O.BUILD_LIST, len(node.elts))

    def expr_Set(self, node):
        self.emit(O.CONST, set)
        self.expr(ast.Tuple(elts=node.elts, ctx=ast.Load()))
        self.emit(O.CALL, 1)

    def expr_Dict(self, node):
        if any(k is None for k in node.keys):
            raise unsupported(node, "** in a dict display")
        for k, v in zip(node.keys, node.values):
            self.expr(k)
            self.expr(v)
        self.emit(O.BUILD_KWDS, len(node.keys))

    def star_sequence(self, elts):
        """Pushes the tuple of elts, starred ones spread."""
        parts = 0
        run = []
        for e in elts + [None]:
            if e is None or isinstance(e, ast.Starred):
                if run:
                    for r in run:
                        self.expr(r)
                    self.emit(O.BUILD_ARGS, len(run))
                    parts += 1
                    run = []
                if e is not None:
                    self.expr(e.value)
                    parts += 1
            else:
                run.append(e)
        self.emit(O.COMBINE_ARGS, parts)

    def expr_BinOp(self, node):
        op = BINARY[type(node.op)]
        a, b = node.left, node.right
        okb, cb = _const(b)
        if self.fused() and self.is_slot(a) and okb:
            self.emit(O.FAST_OPERAND_CONST, (op, self.slot(a.id), cb, 0))
        elif self.fused() and self.is_slot(a) and self.is_slot(b):
            self.emit(O.FAST_OPERAND_FAST, (op, self.slot(a.id), self.slot(b.id), 0))
        elif self.fused() and okb:
            self.expr(a)
            self.emit(O.OBJECT_OPERAND_CONST, (op, cb, 0, 0))
        elif self.fused() and self.is_slot(b):
            self.expr(a)
            self.emit(O.OBJECT_OPERAND_FAST, (op, self.slot(b.id), 0, 0))
        else:
            self.expr(a)
            self.expr(b)
            self.emit(O.OBJECT_OPERAND, (op << 8) | 2)

    def expr_UnaryOp(self, node):
        ok, c = _const(node)
        if ok:
            self.emit(O.CONST, c)
        elif isinstance(node.op, ast.Not):
            self.expr(node.operand)
            self.emit(O.OBJECT_NOT, None)
        elif isinstance(node.op, ast.Invert):
            self.expr(node.operand)
            self.emit(O.OBJECT_BIT_INVERT, None)
        else:
            self.emit(O.CONST, UNARY_CALL[type(node.op)])
            self.expr(node.operand)
            self.emit(O.CALL, 1)

    def expr_BoolOp(self, node):
        end = self.label("bo")
        jump = O.JUMP_AND if isinstance(node.op, ast.And) else O.JUMP_OR
        for v in node.values[:-1]:
            self.expr(v)
            self.emit(jump, end)
        self.expr(node.values[-1])
        self.place(end)

    def expr_Compare(self, node):
        if len(node.ops) == 1:
            self.expr(node.left)
            self.expr(node.comparators[0])
            self.emit(O.OBJECT_COMPARE, (COMPARE[type(node.ops[0])] << 8) | 2)
            return
        # a op1 b op2 c ...: each middle operand evaluated once, kept in a
        # temporary for the next link; the first false link is the value.
        end = self.label("chain")
        t = self.temp()
        self.expr(node.left)
        last = len(node.ops) - 1
        for i, (op, right) in enumerate(zip(node.ops, node.comparators)):
            if i:
                self.emit(O.FAST_TAKE, self.slot(t))
            self.expr(right)
            if i < last:
                self.emit(O.DUP, 1)
                self.emit(O.FAST_STORE, self.slot(t))
            self.emit(O.OBJECT_COMPARE, (COMPARE[type(op)] << 8) | 2)
            if i < last:
                self.emit(O.JUMP_AND, end)
        self.place(end)
        self.untemp(t)

    def expr_IfExp(self, node):
        other, done = self.label("ifx"), self.label("ifd")
        self.branch(node.test, other, False)
        self.expr(node.body)
        self.emit(O.JUMP, done)
        self.place(other)
        self.expr(node.orelse)
        self.place(done)

    def expr_Attribute(self, node):
        if self.fused() and self.is_slot(node.value):
            self.emit(O.FAST_ATTR, (self.slot(node.value.id), node.attr, 0, 0))
        else:
            self.expr(node.value)
            self.emit(O.ATTR, node.attr)

    def subscript_key(self, key):
        if isinstance(key, ast.Slice):
            parts = [key.lower, key.upper, key.step]
            while len(parts) > 2 and parts[-1] is None:
                parts.pop()
            consts = [(True, None) if p is None else _const(p) for p in parts]
            if all(ok for ok, _ in consts):
                self.emit(O.CONST, slice(*(v for _, v in consts)))
                return
            self.emit(O.CONST, slice)
            for p in parts:
                self.expr(ast.Constant(value=None) if p is None else p)
            self.emit(O.CALL, len(parts))
        else:
            self.expr(key)

    def expr_Subscript(self, node):
        box, key = node.value, node.slice
        ok, k = _const(key)
        ok = ok and not isinstance(key, ast.Slice)
        if self.fused() and self.is_slot(box):
            b = self.slot(box.id)
            if self.is_slot(key):
                self.emit(O.FAST_ITEM_FAST, (b, self.slot(key.id), 0, 0))
            elif ok:
                self.emit(O.FAST_ITEM_CONST, (b, k, 0, 0))
            else:
                self.subscript_key(key)
                self.emit(O.FAST_ITEM, b)
        elif self.fused() and self.is_slot(key):
            self.expr(box)
            self.emit(O.ITEM_FAST, self.slot(key.id))
        elif self.fused() and ok:
            self.expr(box)
            self.emit(O.ITEM_CONST, k)
        else:
            self.expr(box)
            self.subscript_key(key)
            self.emit(O.ITEM, None)

    def expr_JoinedStr(self, node):
        parts = node.values
        for p in parts:
            if isinstance(p, ast.Constant):
                self.emit(O.CONST, p.value)
            else:
                self.formatted(p)
        if len(parts) != 1 or not isinstance(parts[0], ast.FormattedValue):
            self.emit(O.OBJECT_STR, len(parts))

    def formatted(self, node):
        """Pushes format(value, spec) of one field, after its conversion."""
        spec = node.format_spec
        const_spec = "" if spec is None else None
        if spec is not None and all(isinstance(v, ast.Constant) for v in spec.values):
            const_spec = "".join(v.value for v in spec.values)
        if node.conversion != -1:
            self.emit(O.CONST, CONVERSION[node.conversion])
            self.expr(node.value)
            self.emit(O.CALL, 1)
        elif self.fused() and self.is_slot(node.value) and const_spec is not None:
            self.emit(O.FAST_FORMAT_CONST, (self.slot(node.value.id), const_spec, 0, 0))
            return
        else:
            self.expr(node.value)
        if const_spec is None:
            self.expr(spec)
            self.emit(O.OBJECT_FORMAT, 2)
        elif self.simple:
            self.emit(O.CONST, const_spec)
            self.emit(O.OBJECT_FORMAT, 2)
        else:
            self.emit(O.OBJECT_FORMAT_CONST, const_spec)

    def expr_FormattedValue(self, node):
        self.formatted(node)

    def expr_Lambda(self, node):
        self.make_function(node, node.args, node.scope)

    def expr_Yield(self, node):
        v = node.value
        ok, c = (True, None) if v is None else _const(v)
        if ok and self.simple:
            self.emit(O.CONST, c)
            self.emit(O.YIELD, 1)
        elif ok:
            self.emit(O.YIELD_CONST, c)
        elif self.fused() and self.is_slot(v):
            self.emit(O.YIELD_FAST, self.slot(v.id))
        else:
            self.expr(v)
            self.emit(O.YIELD, 1)

    def expr_YieldFrom(self, node):
        raise unsupported(node, "the value of yield from")

    def expr_GeneratorExp(self, node):
        spec = self.c.genexp_spec(node)
        self.emit(O.CONST, spec)
        self.emit(O.BUILD_FUNCTION, ((), (), 0, 0))
        self.expr(node.generators[0].iter)
        self.emit(O.OBJECT_ITER, None)
        self.emit(O.CALL, 1)

    def comprehension_loops(self, generators, i, inner):
        """The nested for-each loops of the generators from i on, calling
        inner() for the innermost body."""
        gen = generators[i]
        if gen.is_async:
            raise unsupported(gen.iter, "async comprehensions")
        end = self.label("cend")
        self.expr(gen.iter)
        self.emit(O.PUSH_FOREACH, None)
        self.iter_next(gen.target, end)
        skip = self.label("cnext")
        for cond in gen.ifs:
            self.branch(cond, skip, False)
        if i + 1 < len(generators):
            self.comprehension_loops(generators, i + 1, inner)
        else:
            inner()
        self.place(skip)
        self.emit(O.CONTINUE, 0)
        self.place(end)
        self.emit(O.POP_FOREACH, None)
        self.emit(O.POP, 1)

    def comprehension(self, node, start, add):
        acc = self.temp()
        a = self.slot(acc)
        start()
        self.emit(O.FAST_STORE, a)
        saved, self.loops = self.loops, []
        self.comprehension_loops(node.generators, 0, lambda: add(a))
        self.loops = saved
        self.emit(O.FAST_TAKE, a)
        self.untemp(acc)

    def expr_ListComp(self, node):
        def add(a):
            if self.simple:
                self.emit(O.FAST, a)
                self.expr(node.elt)
                self.emit(O.BUILD_LIST_APPEND, 1)
                self.emit(O.POP, 1)
            else:
                self.expr(node.elt)
                self.emit(O.FAST_LIST_APPEND, a)
        self.comprehension(node, lambda: self.emit(O.BUILD_LIST, 0), add)

    def expr_SetComp(self, node):
        def start():
            self.emit(O.CONST, set)
            self.emit(O.CALL, 0)

        def add(a):
            if self.simple:
                self.emit(O.FAST, a)
                self.expr(node.elt)
                self.emit(O.CALL_ATTR, ("add", 1, 0, 0))
            else:
                self.expr(node.elt)
                self.emit(O.CALL_FAST_ATTR, (a, "add", 1, 0))
            self.emit(O.POP, 1)
        self.comprehension(node, start, add)

    def expr_DictComp(self, node):
        def add(a):
            if self.simple:
                self.emit(O.FAST, a)
                self.expr(node.key)
                self.expr(node.value)
                self.emit(O.ITEM_STORE, None)
            else:
                self.expr(node.key)
                self.expr(node.value)
                self.emit(O.FAST_ITEM_STORE, a)
        self.comprehension(node, lambda: self.emit(O.BUILD_KWDS, 0), add)

    def expr_Call(self, node):
        func = node.func
        if (isinstance(func, ast.Name) and func.id == "super" and not node.args
                and not node.keywords):
            self.emit(O.FAST, self.slot("super"))
            self.emit(O.FAST, self.slot("__class__"))
            self.emit(O.FAST, self.slot(self.scope.params[0]))
            self.emit(O.CALL, 2)
            return
        if any(isinstance(a, ast.Starred) for a in node.args) or any(
                k.arg is None for k in node.keywords):
            self.star_call(node)
            return
        names = tuple(k.arg for k in node.keywords)
        n = len(node.args)
        method = isinstance(func, ast.Attribute)
        if self.fused() and self.is_slot(func):
            self.arguments(node)
            s = self.slot(func.id)
            if names:
                self.emit(O.CALL_FAST_NAMES, (s, names, n, 0))
            else:
                self.emit(O.CALL_FAST, (s, n, 0, 0))
        elif self.fused() and method and self.is_slot(func.value):
            self.arguments(node)
            s = self.slot(func.value.id)
            if names:
                self.emit(O.CALL_FAST_ATTR_NAMES, (s, func.attr, names, n))
            else:
                self.emit(O.CALL_FAST_ATTR, (s, func.attr, n, 0))
        elif method:
            self.expr(func.value)
            self.arguments(node)
            if names:
                self.emit(O.CALL_ATTR_NAMES, (func.attr, names, n, 0))
            else:
                self.emit(O.CALL_ATTR, (func.attr, n, 0, 0))
        else:
            self.expr(func)
            self.arguments(node)
            if names:
                self.emit(O.CONST, names)
                self.emit(O.CALL_NAMES, n)
            else:
                self.emit(O.CALL, n)

    def arguments(self, node):
        for a in node.args:
            self.expr(a)
        for k in node.keywords:
            self.expr(k.value)

    def star_call(self, node):
        """A call with *args or **kwargs: one positional tuple and one
        keyword dict."""
        func = node.func
        method = isinstance(func, ast.Attribute)
        if method:
            self.expr(func.value)
        else:
            self.expr(func)
        bits = 0
        if node.args:
            self.star_sequence(node.args)
            bits |= STAR_ARGS
        if node.keywords:
            parts = 0
            named = [k for k in node.keywords if k.arg is not None]
            if named:
                for k in named:
                    self.expr(k.value)
                self.emit(O.BUILD_KWDS_NAMES, tuple(k.arg for k in named))
                parts += 1
            for k in node.keywords:
                if k.arg is None:
                    self.expr(k.value)
                    parts += 1
            if parts > 1:
                self.emit(O.COMBINE_KWDS, parts)
            bits |= STAR_KWARGS
        if method:
            self.emit(O.CALL_ATTR_STAR, (func.attr, bits, 0, 0))
        else:
            self.emit(O.CALL_STAR, bits)

    def expr_Starred(self, node):
        raise unsupported(node, "a starred expression here")

    def expr_NamedExpr(self, node):
        raise unsupported(node, "assignment expressions")


class Compiler:
    """Compiles one module: `run()` assembles and runs the module body and
    returns its ModuleNamespace."""

    def __init__(self, source, simple=False, cache=True, name="pycomp", filename="<pycomp>",
                 wrap=False, names=None):
        self.simple = simple
        self.cache = cache
        self.wrap = wrap
        self.names = names or {}
        self.module_name = name
        self.filename = filename
        self.codes = []  # every Code assembled, innermost functions first
        tree = ast.parse(source, filename)
        tree = ast.fix_missing_locations(_Prepare().visit(tree))
        self.tree = tree
        self.scope = Scope("module", name, tree, None)
        _Analyzer(self.scope).body(tree.body)
        _resolve(self.scope)

    def assemble(self, scope, rows, name):
        rows = _finish(rows)
        if not self.simple:
            rows = _peephole(rows)
        code = lib.Code(scope.nspec(), rows, name, self.filename, cache=self.cache)
        self.codes.append(code)
        return code

    def function_spec(self, scope, args):
        """The FunctionSpec of a def or lambda scope."""
        unit = _Unit(self, scope)
        node = scope.node
        if isinstance(node, ast.Lambda):
            if scope.generator:
                raise unsupported(node, "yield in a lambda")
            unit.position(node.body)
            unit.expr(node.body)
            unit.emit(O.RETURN, 1)
        else:
            unit.block(node.body)
            unit.return_const(None)
        code = self.assemble(scope, unit.rows, scope.name)
        npos = len(args.args) - len(args.defaults)
        pos = tuple(a.arg for a in args.args[:npos]) or None
        kwd = tuple(a.arg for a in args.args[npos:]) or None
        kwd_only = tuple(a.arg for a in args.kwonlyargs) or None
        star = args.vararg.arg if args.vararg else None
        starstar = args.kwarg.arg if args.kwarg else None
        formals = lib.FormalsSpec(pos, None, kwd, kwd_only, star, starstar)
        return lib.FunctionSpec(scope.name, formals, code)

    def genexp_spec(self, node):
        """The FunctionSpec of a generator expression: a generator function
        of the iterator of its first iterable."""
        scope = node.scope
        unit = _Unit(self, scope)
        unit.position(node)
        gens = node.generators
        first = ast.copy_location(ast.comprehension(target=gens[0].target,
                                                    iter=ast.Name(id=".0", ctx=ast.Load()),
                                                    ifs=gens[0].ifs, is_async=gens[0].is_async),
                                  gens[0].iter)

        def element():
            unit.expr(ast.Yield(value=node.elt))
            unit.emit(O.POP, 1)
        unit.comprehension_loops([first] + gens[1:], 0, element)
        unit.return_const(None)
        code = self.assemble(scope, unit.rows, scope.name)
        return lib.FunctionSpec(scope.name, lib.FormalsSpec((".0",)), code)

    def module_code(self):
        unit = _Unit(self, self.scope)
        unit.block(self.tree.body)
        unit.return_const(None)
        return self.assemble(self.scope, unit.rows, "<module>")

    def run(self):
        code = self.module_code()
        module = lib.ModuleNamespace(self.module_name, builtins.__dict__)
        module.store("__name__", self.module_name)
        for key, value in self.names.items():
            module.store(key, value)
        ns = self.scope.nspec().get_namespace(module)
        lib.demand_call(lib.Expression(code, ns))
        return module


def compile_module(source, simple=False, cache=True, name="pycomp", filename="<pycomp>",
                   wrap=False, names=None):
    """Compiles the module source and runs its body; returns the module's
    namespace (`ns["main"]` is then its function main). `wrap=True` emits
    the wrapped layout (every def and lambda that is not a generator or an
    undecorated method passed to `demand` when made); `names` are stored in
    the module before its body runs (e.g. {"property": lib.property})."""
    return Compiler(source, simple, cache, name, filename, wrap, names).run()


def python_module(source, name="pycomp", filename="<pycomp>"):
    """The same module run by CPython: its globals dict."""
    ns = {"__name__": name}
    exec(compile(source, filename, "exec"), ns)
    return ns
