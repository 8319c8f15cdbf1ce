// The small callables around functions: `Expression` (a code run in a given
// namespace itself), `FunctionSpec` (the compile-time half of a function,
// called with defaults and a parent namespace to make one) and
// `BoundMethod` (a function or `demand` callable with an instance prepended
// to its arguments).
#include "../func.h"

#include <cstddef>

#include "../bytecode.h"
#include "../callable.h"
#include "../coro.h"
#include "../demand.h"
#include "../eval/eval_call.h"
#include "../formals.h"
#include "../namespace.h"
#include "../owned.h"
#include "func_inspect.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Expression

static QelExpression *as_expr(PyObject *o) { return reinterpret_cast<QelExpression *>(o); }

// The collector's clear drops the code and namespace of an expression that
// sits in a cycle; host code may still hold it and call it.
[[gnu::cold]] static void expression_cleared(PyObject *expr) {
    PyErr_Format(PyExc_RuntimeError, "Expression at %p has been cleared: it has no code", expr);
}

// The shared constructor of Expression(code, namespace), Code.expression and
// the C API.
PyObject *QelExpression_New(PyObject *code, PyObject *ns) {
    if (!code || !QelCode_Check(code)) {
        // The %R format needs a real object, so a NULL code is reported as None.
        PyErr_Format(PyExc_TypeError, "Expression code must be Code, not %R",
                     code ? code : Py_None);
        return nullptr;
    }
    if (!ns) {
        PyErr_SetString(PyExc_TypeError, "Expression namespace is required");
        return nullptr;
    }
    if (!QelNamespace_CheckAny(ns)) {
        PyErr_Format(PyExc_TypeError, "Expression namespace must be Namespace, not %R", ns);
        return nullptr;
    }
    // The allocator leaves the fields unset, so both are filled before the object is tracked: once
    // tracked, a collection may traverse it and follow them.
    QelExpression *e = PyObject_GC_New(QelExpression, &QelExpressionType.type);
    if (!e) return nullptr;
    e->code = Py_NewRef(code);
    e->ns = Py_NewRef(ns);
    PyObject_GC_Track(e);
    return reinterpret_cast<PyObject *>(e);
}

// The fields, as new references (NULL with RuntimeError once cleared).
PyObject *QelExpression_GetCode(PyObject *expr) {
    // Each getter tests its own field alone. expression_clear empties the two one after the other,
    // so host code run in between can find code gone and ns still there.
    if (!as_expr(expr)->code) {
        expression_cleared(expr);
        return nullptr;
    }
    return Py_NewRef(as_expr(expr)->code);
}

PyObject *QelExpression_GetNs(PyObject *expr) {
    if (!as_expr(expr)->ns) {
        expression_cleared(expr);
        return nullptr;
    }
    return Py_NewRef(as_expr(expr)->ns);
}

// The code runs in the namespace itself, not in a copy.
PyObject *QelExpression_Eval(PyObject *expr) {
    QelExpression *e = as_expr(expr);
    // Running needs both fields, so one of them missing is enough to refuse.
    if (!e->code || !e->ns) {
        expression_cleared(expr);
        return nullptr;
    }
    return QelCoroutine_NewFromCode(e->code, e->ns);
}

// The host call: no arguments; the code runs in the expression's namespace
// itself, so bindings made by one call are seen by the next.
static PyObject *expression_pycall(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The host may pass NULL or an empty container for either kind of argument, and all of those
    // count as no arguments: a call with an empty ** mapping goes through.
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression() takes no arguments");
        return nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no named arguments");
        return nullptr;
    }
    return QelExpression_Eval(self);
}

// The compiled call: no arguments; the code runs as a new frame on the
// running chain, in the expression's namespace itself (a code that yields
// gives its async generator as the call's value).
static QelOpResult qel_vinstall_expression(QelEvalState *es, PyObject *callable,
                                           PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames, int tail_call) {
    (void)args;
    QelExpression *e = as_expr(callable);
    // The arguments are refused before the cleared test, so a wrong call of a cleared expression
    // raises TypeError and not RuntimeError.
    if (nargs > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no arguments");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no named arguments");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (!e->code || !e->ns) {
        expression_cleared(callable);
        return qel_op_result(QEL_RES_RAISE);
    }
    QelCode *code = reinterpret_cast<QelCode *>(e->code);
    // A code that yields gets no frame on the running chain. Its generator object is made here and
    // handed back as a finished result, so tail_call has no effect on this branch.
    if (code->flags & QEL_CODE_YIELDS) {
        // The code is lent, while the new reference to the namespace is given away: nothing here
        // releases it, whether a generator or NULL comes back.
        PyObject *gen = QelAsyncGen_NewFromCodeAndNs(e->code, Py_NewRef(e->ns));
        return gen ? qel_op_result(QEL_RES_RETURN, gen) : qel_op_result(QEL_RES_RAISE);
    }
    // Here too the new namespace reference passes to the callee, and its result is returned as it
    // stands, a failure included.
    return QelEvalState_InstallCallFrame(es, code, Py_NewRef(e->ns), tail_call);
}

// Expression(code, namespace), positional only.
static PyObject *expression_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression() takes no keyword arguments");
        return nullptr;
    }
    PyObject *code, *ns;
    // The parsed pointers are borrowed from the argument tuple, which outlives this call.
    // QelExpression_New checks their types and takes its own references.
    if (!PyArg_ParseTuple(args, "OO:Expression", &code, &ns)) return nullptr;
    return QelExpression_New(code, ns);
}

// The collector sees both fields; clear drops them.
static int expression_traverse(PyObject *self, visitproc visit, void *arg) {
    // Both fields are owned and may close a cycle, for instance when the namespace binds the
    // expression itself. A NULL field is skipped.
    Py_VISIT(as_expr(self)->code);
    Py_VISIT(as_expr(self)->ns);
    return 0;
}

static int expression_clear(PyObject *self) {
    // Py_CLEAR sets the field to NULL before it drops the reference, so host code run by that drop
    // meets the cleared tests above and not a dying object.
    Py_CLEAR(as_expr(self)->code);
    Py_CLEAR(as_expr(self)->ns);
    return 0;
}

static void expression_dealloc(PyObject *self) {
    // Untracking comes first: the drops below can run host code and start a collection, which must
    // not traverse an object being torn down.
    PyObject_GC_UnTrack(self);
    expression_clear(self);
    PyObject_GC_Del(self);
}

// Py_T_OBJECT_EX turns a NULL field into AttributeError, so reading these members after a clear
// fails differently from the C getters, which raise RuntimeError.
static PyMemberDef expression_members[] = {
    {"code", Py_T_OBJECT_EX, offsetof(QelExpression, code), Py_READONLY, nullptr},
    {"ns", Py_T_OBJECT_EX, offsetof(QelExpression, ns), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The type carries two ways to be called: qc_vinstall puts the code on the running chain for
// compiled callers, and qc_pycall answers the host's call. Without Py_TPFLAGS_BASETYPE it can't be
// subclassed, which is why expression_new may ignore the type it is given.
QelEvaluatedTypeObject QelExpressionType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.Expression",
        .tp_basicsize = sizeof(QelExpression),
        .tp_dealloc = expression_dealloc,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "Callable(Code, namespace). Calling with () returns a Coroutine.",
        .tp_traverse = expression_traverse,
        .tp_clear = expression_clear,
        .tp_members = expression_members,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = expression_new,
    },
    {
        .qc_vinstall = qel_vinstall_expression,
        .qc_pycall = expression_pycall,
        .qc_pyvectorcall = nullptr,
    },
    {},
};

// ---------------------------------------------------------------------------
// FunctionSpec

static QelFunctionSpec *as_spec(PyObject *o) { return reinterpret_cast<QelFunctionSpec *>(o); }

// Makes the part that all functions of one definition share. Code and formals are checked before
// anything is allocated, so a refusal has nothing to undo; the name is taken unchecked and may be
// left out.
PyObject *QelFunctionSpec_New(PyObject *name, PyObject *formals_spec, PyObject *code) {
    if (!code || !QelCode_Check(code)) {
        PyErr_Format(PyExc_TypeError, "function spec code must be Code, not %R",
                     code ? code : Py_None);
        return nullptr;
    }
    if (!formals_spec || !QelFormalsSpec_CheckExact(formals_spec)) {
        PyErr_Format(PyExc_TypeError, "function spec formals must be FormalsSpec, not %R",
                     formals_spec ? formals_spec : Py_None);
        return nullptr;
    }
    QelFunctionSpec *s = PyObject_GC_New(QelFunctionSpec, &QelFunctionSpecType);
    if (!s) return nullptr;
    // None and NULL both mean no name and are stored as NULL; the name getter turns that back into
    // None.
    s->name = name && name != Py_None ? Py_NewRef(name) : nullptr;
    s->formals_spec = Py_NewRef(formals_spec);
    s->code = Py_NewRef(code);
    // The allocator doesn't zero memory, so every derived field needs a starting value before
    // tracking: the traversal would follow a stray call_nspec or plain_formals pointer.
    s->call_nspec = nullptr;
    // -1 means that purity has not been tested yet; the first derivation replaces it with 0 or 1.
    s->call_nspec_shared = -1;
    s->plain_arity1 = -1;
    s->plain_formals = nullptr;
    s->self_state = QEL_BIND_SELF_UNDECIDED;
    s->self_slot = -1;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject *>(s);
}

// Deriving the call NamespaceSpec compares the formals with the code's
// locals; when every name compared is one whose comparison is pure, every
// derivation gives an equal NamespaceSpec and the first one serves all later
// functions. Otherwise each
// function derives its own, as the comparisons may answer differently.
PyObject *qel_function_spec_call_nspec(PyObject *function_spec) {
    QelFunctionSpec *s = as_spec(function_spec);
    // Once a shared result is stored, this test ends every later call, and neither purity nor
    // formals are looked at again.
    if (s->call_nspec) return Py_NewRef(s->call_nspec);
    QelCode *c = reinterpret_cast<QelCode *>(s->code);
    // A code may have no namespace spec of its own; the NULL base is then passed on to both the
    // purity test and the derivation.
    PyObject *base = c->nspec ? reinterpret_cast<PyObject *>(c->nspec) : nullptr;
    // The verdict is kept on the spec, so the test runs once however many functions are made. With
    // 1, the first call derives and stores and the second returns the stored object; with 0, each
    // call comes through here and derives again.
    if (s->call_nspec_shared < 0) {
        s->call_nspec_shared = qel_formals_nspec_is_pure(s->formals_spec, base) ? 1 : 0;
    }
    PyObject *nspec = QelFormalsSpec_NamespaceSpec(s->formals_spec, base);
    // The field is tested once more before the store, since overwriting a result stored in the
    // meantime would leak its reference. A failed derivation stores nothing and returns NULL, so
    // the next call tries again, with the purity verdict kept.
    if (nspec && s->call_nspec_shared == 1 && !s->call_nspec) s->call_nspec = Py_NewRef(nspec);
    return nspec;
}

// FunctionSpec(name, formals_spec, code), positional only.
static PyObject *function_spec_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "FunctionSpec does not accept keyword arguments");
        return nullptr;
    }
    PyObject *name, *formals_spec, *code;
    if (!PyArg_ParseTuple(args, "OOO:FunctionSpec", &name, &formals_spec, &code)) return nullptr;
    return QelFunctionSpec_New(name, formals_spec, code);
}

// spec(defaults, parent_ns): a new function.
static PyObject *function_spec_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Unlike a call of an Expression, this one returns its result directly, with no coroutine in
    // between. Defaults and parent are passed on unchecked to QelFunction_New.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "FunctionSpec does not accept keyword arguments");
        return nullptr;
    }
    PyObject *defaults, *parent;
    if (!PyArg_ParseTuple(args, "OO:FunctionSpec", &defaults, &parent)) return nullptr;
    return QelFunction_New(self, defaults, parent);
}

static int function_spec_traverse(PyObject *self, visitproc visit, void *arg) {
    // Every owned field is visited, the name too, as it may be any object. A reference left out
    // here would keep the collector from seeing a cycle through it; the list must match
    // function_spec_clear.
    Py_VISIT(as_spec(self)->name);
    Py_VISIT(as_spec(self)->formals_spec);
    Py_VISIT(as_spec(self)->code);
    Py_VISIT(as_spec(self)->call_nspec);
    Py_VISIT(as_spec(self)->plain_formals);
    return 0;
}

static int function_spec_clear(PyObject *self) {
    Py_CLEAR(as_spec(self)->name);
    Py_CLEAR(as_spec(self)->formals_spec);
    Py_CLEAR(as_spec(self)->code);
    // The derived fields are owned like the rest, and may still be NULL when no function needed
    // them.
    Py_CLEAR(as_spec(self)->call_nspec);
    Py_CLEAR(as_spec(self)->plain_formals);
    return 0;
}

static void function_spec_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    function_spec_clear(self);
    PyObject_GC_Del(self);
}

static PyMemberDef function_spec_members[] = {
    {"formals_spec", Py_T_OBJECT_EX, offsetof(QelFunctionSpec, formals_spec), Py_READONLY, nullptr},
    {"code", Py_T_OBJECT_EX, offsetof(QelFunctionSpec, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The name reads as None when the FunctionSpec has none.
static PyObject *function_spec_get_name(PyObject *self, void *) {
    PyObject *name = as_spec(self)->name;
    return Py_NewRef(name ? name : Py_None);
}

// The name is a getter and not a member because a Py_T_OBJECT_EX member would raise AttributeError
// for a spec without a name.
static PyGetSetDef function_spec_getset[] = {
    {"name", function_spec_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A plain host type, with no evaluator call slots: calling a spec goes through tp_call alone.
PyTypeObject QelFunctionSpecType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.FunctionSpec",
    .tp_basicsize = sizeof(QelFunctionSpec),
    .tp_dealloc = function_spec_dealloc,
    .tp_call = function_spec_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "FunctionSpec(name, formals_spec, code). Calling with (defaults, parent_ns) "
              "makes a function.",
    .tp_traverse = function_spec_traverse,
    .tp_clear = function_spec_clear,
    .tp_members = function_spec_members,
    .tp_getset = function_spec_getset,
    .tp_new = function_spec_new,
};

// ---------------------------------------------------------------------------
// BoundMethod

static QelBoundMethod *as_bm(PyObject *o) { return reinterpret_cast<QelBoundMethod *>(o); }

[[gnu::cold]] static void boundmethod_cleared(PyObject *bm) {
    PyErr_Format(PyExc_RuntimeError, "BoundMethod at %p has been cleared: it has no function", bm);
}

// Binds a receiver to a callable by holding a reference to each. The method takes no copy of the
// function's name, signature or defaults, so later changes to the function show through it.
PyObject *QelBoundMethod_New(PyObject *func, PyObject *self) {
    if (!func || !(QelFunction_Check(func) || QelDemand_Check(func))) {
        PyErr_Format(PyExc_TypeError, "QelBoundMethod requires Function or Demand, got %R",
                     func ? func : Py_None);
        return nullptr;
    }
    // Only a NULL receiver is refused; None is an object like any other and can be bound.
    if (!self) {
        PyErr_SetString(PyExc_TypeError, "QelBoundMethod requires non-NULL self");
        return nullptr;
    }
    QelBoundMethod *bm = PyObject_GC_New(QelBoundMethod, &QelBoundMethodType.type);
    if (!bm) return nullptr;
    bm->func = Py_NewRef(func);
    bm->self = Py_NewRef(self);
    PyObject_GC_Track(bm);
    return reinterpret_cast<PyObject *>(bm);
}

// The host call: self, then the call's positional arguments.
static PyObject *boundmethod_pycall(PyObject *callable, PyObject *args, PyObject *kwargs) {
    QelBoundMethod *bm = as_bm(callable);
    if (!bm->func || !bm->self) {
        boundmethod_cleared(callable);
        return nullptr;
    }
    // This slot can be reached with something other than a tuple, and the unchecked tuple macros
    // below would misread it.
    if (args && !PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "BoundMethod arguments must be a tuple, not %R", args);
        return nullptr;
    }
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    // The receiver takes slot 0 and the arguments move up by one: a method bound to s and called
    // with (a, b) passes (s, a, b), three items for n = 2. Keyword arguments go on as they came.
    OwnObj full = OwnObj::steal(PyTuple_New(n + 1));
    if (!full) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, so each item needs a new one; the
    // tuple's slots are still empty and nothing is released.
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(bm->self));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    // The call may drop the last other reference to the bound method.
    OwnObj func = OwnObj::borrow(bm->func);
    return Qelvani_AsyncCall(func.get(), full.get(), kwargs);
}

// The compiled call: func must be an evaluator callable; self is prepended
// by the call machinery.
static QelOpResult qel_vinstall_boundmethod(QelEvalState *es, PyObject *callable,
                                            PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames, int tail_call) {
    QelBoundMethod *bm = as_bm(callable);
    if (!bm->func || !bm->self) {
        boundmethod_cleared(callable);
        return qel_op_result(QEL_RES_RAISE);
    }
    // The constructor tests what kind of object func is, not whether the evaluator can call it, so
    // that is settled here before the call machinery gets it.
    if (!qel_callable_check(bm->func)) {
        PyErr_SetString(PyExc_TypeError, "QelBoundMethod eval requires a QelCallable func");
        return qel_op_result(QEL_RES_RAISE);
    }
    // Both are held for the length of the call, because the bound method may lose its last
    // reference while it runs. No shifted argument tuple is built, as the receiver travels in a
    // parameter of its own.
    OwnObj func = OwnObj::borrow(bm->func);
    OwnObj self = OwnObj::borrow(bm->self);
    return QelEvalState_CallMethod(es, func.get(), self.get(), args, nargs, kwnames, tail_call,
                                   nullptr, nullptr);
}

// The function whose name a repr shows: func itself, or the function a
// demand wraps; NULL for anything else (borrowed).
static QelFunction *boundmethod_named_function(PyObject *func) {
    if (!func) return nullptr;
    if (QelFunction_Check(func)) return qel_function_cast(func);
    if (QelDemand_Check(func)) {
        PyObject *wrapped = QelDemand_GetWrapped(func);
        // A demand that wraps nothing, or something other than a function, falls through to NULL,
        // and the repr then shows None for the name.
        if (wrapped && QelFunction_Check(wrapped)) return qel_function_cast(wrapped);
    }
    return nullptr;
}

static PyObject *boundmethod_repr(PyObject *self) {
    QelBoundMethod *bm = as_bm(self);
    // A repr of a cleared method gives fixed text and raises nothing. When func alone is gone, the
    // text below is used, with None as the name and the receiver still shown.
    if (!bm->self) return PyUnicode_FromFormat("<bound method None of None>");
    QelFunction *f = boundmethod_named_function(bm->func);
    PyObject *name = nullptr;
    if (f) {
        name = f->name;
        QelCode *c = reinterpret_cast<QelCode *>(f->code);
        // The function's own name wins, and its code's name is the fallback; the code pointer is
        // tested as it may be NULL.
        if (!name && c && c->name) name = c->name;
    }
    // The names are held across the reprs, which run host code.
    OwnObj held_name = OwnObj::borrow(name ? name : Py_None);
    OwnObj held_self = OwnObj::borrow(bm->self);
    // The name is printed by %R, so a str name keeps its quotes: a function named run gives <bound
    // method 'run' of ...>.
    return PyUnicode_FromFormat("<bound method %R of %R>", held_name.get(), held_self.get());
}

// The function's hash mixed with the identity of self.
static Py_hash_t boundmethod_hash(PyObject *self) {
    QelBoundMethod *bm = as_bm(self);
    if (!bm->func) {
        boundmethod_cleared(self);
        return -1;
    }
    Py_hash_t h = PyObject_Hash(bm->func);
    if (h == -1) return -1;
    // The receiver counts by address, to agree with the comparison below: equal methods share one
    // receiver and have equal functions, so their hashes match. It also lets a method of an
    // unhashable receiver, such as a list, be a dict key.
    h ^= Py_HashPointer(bm->self);
    // -1 is the host's sign for an error, so a mix that happens to give -1 is returned as -2.
    return h == -1 ? -2 : h;
}

// Equal when the functions compare equal and the selves are the same object.
static PyObject *boundmethod_richcompare(PyObject *a, PyObject *b, int op) {
    // Ordering has no meaning here: NotImplemented lets the host try the other operand and then
    // raise TypeError for < and the like.
    if ((op != Py_EQ && op != Py_NE) || !QelBoundMethod_CheckExact(a) ||
        !QelBoundMethod_CheckExact(b)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    QelBoundMethod *x = as_bm(a), *y = as_bm(b);
    // With a cleared operand the host falls back on identity, so a cleared method still equals
    // itself and nothing raises.
    if (!x->func || !y->func) Py_RETURN_NOTIMPLEMENTED;
    // Receivers are compared by identity: methods bound to two equal but separate lists differ,
    // and the functions are then not compared at all.
    int eq = x->self == y->self;
    if (eq) {
        // Comparing the functions may run host code that clears either method, so both are held
        // until the answer is in.
        OwnObj fx = OwnObj::borrow(x->func), fy = OwnObj::borrow(y->func);
        eq = PyObject_RichCompareBool(fx.get(), fy.get(), Py_EQ);
        if (eq < 0) return nullptr;
    }
    // An error has already left above, so eq is 0 or 1 here: equal operands give True for == and
    // False for !=.
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// The named attribute of the function, looked up afresh.
static PyObject *boundmethod_func_attr(PyObject *self, const char *name) {
    QelBoundMethod *bm = as_bm(self);
    if (!bm->func) {
        boundmethod_cleared(self);
        return nullptr;
    }
    // The lookup can run host code, so the callable is held across it. The attribute is asked of
    // func itself: for a demand that is the demand, not the function it wraps, unlike in the repr.
    OwnObj func = OwnObj::borrow(bm->func);
    return PyObject_GetAttrString(func.get(), name);
}

static PyObject *boundmethod_get_name(PyObject *self, void *) { return boundmethod_func_attr(self, "__name__"); }
static PyObject *boundmethod_get_qualname(PyObject *self, void *) {
    return boundmethod_func_attr(self, "__qualname__");
}
static PyObject *boundmethod_get_doc(PyObject *self, void *) { return boundmethod_func_attr(self, "__doc__"); }
static PyObject *boundmethod_get_module(PyObject *self, void *) {
    return boundmethod_func_attr(self, "__module__");
}
static PyObject *boundmethod_get_signature(PyObject *self, void *) {
    // A plain lookup on the function would still list the parameter that the receiver fills, so
    // the signature is built by a helper that drops it.
    return qel_boundmethod_get_signature(self);
}
static PyObject *boundmethod_get_annotations(PyObject *self, void *) {
    // When a function is found behind func, this is that function's own dict and not a copy: the
    // receiver's annotation stays in it, and a change made through the method shows on the
    // function.
    return qel_boundmethod_get_annotations(self);
}

static int boundmethod_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_bm(self)->func);
    Py_VISIT(as_bm(self)->self);
    return 0;
}

static int boundmethod_clear(PyObject *self) {
    // The callable goes before the receiver, so code run by the first drop sees a method with a
    // receiver and no function; the tests above allow for that state.
    Py_CLEAR(as_bm(self)->func);
    Py_CLEAR(as_bm(self)->self);
    return 0;
}

static void boundmethod_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    boundmethod_clear(self);
    PyObject_GC_Del(self);
}

static PyMemberDef boundmethod_members[] = {
    {"__func__", Py_T_OBJECT_EX, offsetof(QelBoundMethod, func), Py_READONLY, nullptr},
    {"__self__", Py_T_OBJECT_EX, offsetof(QelBoundMethod, self), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// None of these has a setter, so assigning to one through the bound method raises AttributeError;
// the change has to be made on the function.
static PyGetSetDef boundmethod_getset[] = {
    {"__name__", boundmethod_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", boundmethod_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", boundmethod_get_doc, nullptr, nullptr, nullptr},
    {"__module__", boundmethod_get_module, nullptr, nullptr, nullptr},
    {"__signature__", boundmethod_get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", boundmethod_get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION keeps host code from making instances by calling the type, so
// the checks in QelBoundMethod_New can't be bypassed that way. Hash and comparison are set as a
// pair: the host doesn't inherit a hash for a type that defines its own comparison.
QelEvaluatedTypeObject QelBoundMethodType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.BoundMethod",
        .tp_basicsize = sizeof(QelBoundMethod),
        .tp_dealloc = boundmethod_dealloc,
        .tp_repr = boundmethod_repr,
        .tp_hash = boundmethod_hash,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .tp_doc = "Bound method wrapper. Implements QelCallable by prepending self to call "
                  "arguments.",
        .tp_traverse = boundmethod_traverse,
        .tp_clear = boundmethod_clear,
        .tp_richcompare = boundmethod_richcompare,
        .tp_members = boundmethod_members,
        .tp_getset = boundmethod_getset,
        .tp_base = &QelEvaluatedType.type,
    },
    {
        .qc_vinstall = qel_vinstall_boundmethod,
        .qc_pycall = boundmethod_pycall,
        .qc_pyvectorcall = nullptr,
    },
    {},
};
