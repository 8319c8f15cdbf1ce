// Functions: construction, the defaults of positional calls, the host and
// evaluator call paths, call namespaces, self binding, the per-function
// frame cache, and the `function` type's Python surface. Expressions,
// FunctionSpecs and bound methods live in func/func_objects.cpp, signatures
// and annotations in func/func_inspect.cpp.
#include "func.h"

#include <cstddef>
#include <cstring>

#include "bytecode.h"
#include "callable.h"
#include "compat_313.h"
#include "coro.h"
#include "dynchain.h"
#include "eval/eval_call.h"
#include "formals.h"
#include "func/call_defaults.h"
#include "func/frame_cache.h"
#include "func/func_inspect.h"
#include "namespace.h"
#include "owned.h"
#include "ref.h"
#include "stack.h"

using qel::OwnObj;

static QelCode *fn_code(QelFunction *f) { return reinterpret_cast<QelCode *>(f->code); }

// The collector may have cleared a function's code only if it was built
// half-way; the call paths refuse such a function instead of reading null.
[[gnu::cold]] static int function_no_code(PyObject *func) {
    PyErr_Format(PyExc_RuntimeError, "function at %p has no code", func);
    return -1;
}

// ---------------------------------------------------------------------------
// Construction

// Plain formals: only pos, kwd and kwd_only groups (tuples or empty), no
// star formals and no by-reference names. Their slots are 0.. in the order
// pos, kwd, kwd_only, so a call with keywords can bind them into a cached
// frame by slot. The count plus one, or 0. Simple formals are the plain ones
// without a kwd_only group; defaults do not matter to them, since a simple
// call passes exactly the arity.
static Py_ssize_t function_compute_plain_arity1(PyObject *formals) {
    QelFormals *fm = reinterpret_cast<QelFormals *>(formals);
    if (fm->pos_only || fm->by_refs || fm->star || fm->starstar) return 0;
    if ((fm->pos && !PyTuple_Check(fm->pos)) || (fm->kwd && !PyTuple_Check(fm->kwd)) ||
        (fm->kwd_only && !PyTuple_Check(fm->kwd_only)))
        return 0;
    return qel_formals_len(fm->pos) + qel_formals_len(fm->kwd) + qel_formals_len(fm->kwd_only) + 1;
}

// The key of the docstring in a code's extras dict, interned on first use
// (functions may be made after the unit's tear-down, which releases it).
static PyObject *str_doc = nullptr;

// The docstring a function takes from its code: the extras entry "doc" when
// it is a str. 0 with *out set (a new reference or NULL), or -1.
static int function_code_doc(QelCode *c, PyObject **out) {
    *out = nullptr;
    if (!c->extras || !PyDict_Check(c->extras) || PyDict_GET_SIZE(c->extras) == 0) return 0;
    if (!str_doc && !(str_doc = PyUnicode_InternFromString("doc"))) return -1;
    PyObject *doc = nullptr;
    if (PyDict_GetItemRef(c->extras, str_doc, &doc) < 0) return -1;
    if (doc && !PyUnicode_Check(doc)) Py_CLEAR(doc);
    *out = doc;
    return 0;
}

// Dead functions kept for reuse, linked through `code`: a closure made and
// dropped on every pass of a loop then costs no allocation. Their fields
// are all cleared; they are untracked.
#ifndef Py_TRACE_REFS
static constexpr int QEL_FUNCTION_FREELIST_MAX = 64;
#else
static constexpr int QEL_FUNCTION_FREELIST_MAX = 0;
#endif
static QelFunction *fn_freelist = nullptr;
static int fn_freecount = 0;

// A new, untracked function with every field zero (of exactly the function
// type, which has no subtypes), or NULL.
static QelFunction *function_alloc(void) {
    QelFunction *f = fn_freelist;
    if (f) {
        fn_freelist = reinterpret_cast<QelFunction *>(f->code);
        fn_freecount--;
        _Py_NewReference(reinterpret_cast<PyObject *>(f));
    } else {
        f = PyObject_GC_New(QelFunction, &QelFunctionType.type);
        if (!f) return nullptr;
    }
    std::memset(reinterpret_cast<char *>(f) + sizeof(PyObject), 0,
                sizeof(QelFunction) - sizeof(PyObject));
    return f;
}

static void function_freelist_drain(void) {
    while (QelFunction *f = fn_freelist) {
        fn_freelist = reinterpret_cast<QelFunction *>(f->code);
        PyObject_GC_Del(f);
    }
    fn_freecount = 0;
}

// The shared constructor (the function type has no subtypes): checks the
// parts, then makes the base namespace under parent_ns once, for every call
// to copy. When the function comes from function_spec (whose code is `code`
// and whose FormalsSpec gave `formals`), the base namespace's
// NamespaceSpec and the arity are those the FunctionSpec keeps for all its
// functions; otherwise they are derived from the formals and the code.
static PyObject *function_construct(PyObject *code, PyObject *formals, PyObject *parent_ns,
                                    PyObject *function_spec = nullptr) {
    if (!code || !QelCode_Check(code)) {
        PyErr_Format(PyExc_TypeError, "Function code must be Code, not %R", code ? code : Py_None);
        return nullptr;
    }
    if (!formals || !QelFormals_CheckExact(formals)) {
        PyErr_Format(PyExc_TypeError, "Function formals must be Formals, not %R",
                     formals ? formals : Py_None);
        return nullptr;
    }
    if (!parent_ns) {
        PyErr_SetString(PyExc_TypeError, "Function parent namespace is required");
        return nullptr;
    }
    if (!QelNamespace_CheckAny(parent_ns)) {
        PyErr_Format(PyExc_TypeError, "Function parent namespace must be Namespace, not %R",
                     parent_ns);
        return nullptr;
    }
    // Zero-filled: a failure below releases a function whose other fields
    // are all null. It is tracked once it is whole.
    OwnObj self = OwnObj::steal(reinterpret_cast<PyObject *>(function_alloc()));
    if (!self) return nullptr;
    QelFunction *f = qel_function_cast(self.get());
    f->code = Py_NewRef(code);
    f->formals = Py_NewRef(formals);
    f->vectorcall = QelCallAdapt_VectorAsync;
    f->self_slot = -1;
    f->bind_self_state = QEL_BIND_SELF_UNDECIDED;
    QelCode *c = fn_code(f);
    OwnObj spec;
    if (function_spec) {
        spec = OwnObj::steal(qel_function_spec_call_nspec(function_spec));
    } else {
        PyObject *nspec = c->nspec ? reinterpret_cast<PyObject *>(c->nspec) : nullptr;
        spec = OwnObj::steal(QelFormals_NamespaceSpec(formals, nspec));
    }
    if (!spec) return nullptr;
    f->base_ns = QelNamespace_FromSpec(spec.get(), parent_ns);
    if (!f->base_ns) return nullptr;
    QelNamespace_TrackChain(f->base_ns);
    f->locals_mask = qel_ns_raw_mask_first(qel_ns_cast(f->base_ns)->u.fast.fast_locals);
    if (function_spec) {
        // The formals' groups are the FormalsSpec's, so the count is the
        // same for every function of the FunctionSpec.
        QelFunctionSpec *fs = reinterpret_cast<QelFunctionSpec *>(function_spec);
        if (fs->plain_arity1 < 0) fs->plain_arity1 = function_compute_plain_arity1(formals);
        f->plain_arity1 = fs->plain_arity1;
    } else {
        f->plain_arity1 = function_compute_plain_arity1(formals);
    }
    // No defaults are recorded yet: a formals' defaults dict differs from
    // the null dflt_dict, so the first call that may use them reads them.
    f->dflt_min = PY_SSIZE_T_MAX;
    f->simple_arity1 = reinterpret_cast<QelFormals *>(formals)->kwd_only ? 0 : f->plain_arity1;
    if (function_code_doc(c, &f->doc) < 0) return nullptr;
    PyObject_GC_Track(self.get());
    return self.release();
}

PyObject *QelFunction_NewFromFormals(PyObject *code, PyObject *formals, PyObject *parent_ns) {
    return function_construct(code, formals, parent_ns);
}

static void function_spec_decide_self(QelFunctionSpec *spec, QelFunction *f);

// A function from a FunctionSpec; with fresh_defaults the defaults dict is
// one the caller made for this function alone, which its formals take over.
static PyObject *function_from_spec(PyObject *function_spec, PyObject *defaults,
                                    PyObject *parent_ns, bool fresh_defaults) {
    if (!function_spec || !QelFunctionSpec_CheckExact(function_spec)) {
        PyErr_Format(PyExc_TypeError, "QelFunction_New requires FunctionSpec, not %R",
                     function_spec ? function_spec : Py_None);
        return nullptr;
    }
    QelFunctionSpec *spec = reinterpret_cast<QelFunctionSpec *>(function_spec);
    // A FunctionSpec cleared by the collector has lost its FormalsSpec and code.
    if (!spec->formals_spec || !spec->code) {
        PyErr_Format(PyExc_RuntimeError, "FunctionSpec at %p has been cleared", function_spec);
        return nullptr;
    }
    OwnObj formals;
    if (!defaults || defaults == Py_None) {
        if (!spec->plain_formals) {
            // The allocation may run host code (a collection's finalizers)
            // that makes a function of this FunctionSpec first: its Formals
            // is kept.
            PyObject *made = qel_formals_from_spec(spec->formals_spec, nullptr, false);
            if (!made) return nullptr;
            if (spec->plain_formals) {
                Py_DECREF(made);
            } else {
                spec->plain_formals = made;
            }
        }
        formals = OwnObj::borrow(spec->plain_formals);
    } else {
        formals = OwnObj::steal(qel_formals_from_spec(spec->formals_spec, defaults, fresh_defaults));
        if (!formals) return nullptr;
    }
    PyObject *func = function_construct(spec->code, formals.get(), parent_ns, function_spec);
    if (!func) return nullptr;
    if (spec->name) qel_function_cast(func)->name = Py_NewRef(spec->name);
    function_spec_decide_self(spec, qel_function_cast(func));
    return func;
}

PyObject *QelFunction_New(PyObject *function_spec, PyObject *defaults, PyObject *parent_ns) {
    return function_from_spec(function_spec, defaults, parent_ns, false);
}

PyObject *QelFunction_NewWithAnnotations(PyObject *function_spec, PyObject *defaults,
                                         PyObject *parent_ns, PyObject *annotations) {
    OwnObj func = OwnObj::steal(QelFunction_New(function_spec, defaults, parent_ns));
    if (!func || qel_function_attach_annotations(func.get(), annotations) < 0) return nullptr;
    return func.release();
}

PyObject *qel_function_new_fresh_defaults(PyObject *function_spec, PyObject *defaults,
                                          PyObject *parent_ns, PyObject *annotations) {
    OwnObj func = OwnObj::steal(function_from_spec(function_spec, defaults, parent_ns, true));
    if (!func || (annotations && qel_function_attach_annotations(func.get(), annotations) < 0)) {
        return nullptr;
    }
    return func.release();
}

PyObject *QelFunction_GetCode(PyObject *func) {
    PyObject *code = qel_function_cast(func)->code;
    if (!code) {
        function_no_code(func);
        return nullptr;
    }
    return Py_NewRef(code);
}

// Function(code, parent_ns, formals_spec, annotations=None): no defaults.
static PyObject *function_tp_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Function() takes no keyword arguments");
        return nullptr;
    }
    PyObject *code, *parent, *formals_spec, *annotations = nullptr;
    if (!PyArg_ParseTuple(args, "OOO|O:Function", &code, &parent, &formals_spec, &annotations)) {
        return nullptr;
    }
    if (!QelFormalsSpec_CheckExact(formals_spec)) {
        PyErr_Format(PyExc_TypeError, "Function formals spec must be FormalsSpec, not %R",
                     formals_spec);
        return nullptr;
    }
    OwnObj formals = OwnObj::steal(QelFormals_New(formals_spec, nullptr));
    if (!formals) return nullptr;
    OwnObj func = OwnObj::steal(function_construct(code, formals.get(), parent));
    if (!func || qel_function_attach_annotations(func.get(), annotations) < 0) return nullptr;
    return func.release();
}

// ---------------------------------------------------------------------------
// Defaults of positional calls

// The formal of plain formals at slot s: pos, then kwd, then kwd_only.
static PyObject *plain_formal_at(QelFormals *fm, Py_ssize_t P, Py_ssize_t K, Py_ssize_t s) {
    if (s < P) return PyTuple_GET_ITEM(fm->pos, s);
    if (s < P + K) return PyTuple_GET_ITEM(fm->kwd, s - P);
    return PyTuple_GET_ITEM(fm->kwd_only, s - P - K);
}

void qel_function_defaults_refresh(QelFunction *f) {
    QelFormals *fm = reinterpret_cast<QelFormals *>(f->formals);
    PyObject *d = fm->defaults;
    f->dflt_dict = d;
    f->dflt_version = d ? qel_dict_version(d) : 0;
    f->dflt_min = PY_SSIZE_T_MAX;
    const Py_ssize_t total = f->plain_arity1 - 1;
    if (total <= 0 || !d || !PyDict_CheckExact(d) || PyDict_GET_SIZE(d) == 0 ||
        !qel_dict_has_str_keys_only(d))
        return;
    const Py_ssize_t P = qel_formals_len(fm->pos), K = qel_formals_len(fm->kwd);
    if (!f->dflt_values) {
        f->dflt_values = static_cast<PyObject **>(PyMem_Calloc(static_cast<size_t>(total),
                                                               sizeof(PyObject *)));
        if (!f->dflt_values) return;
    }
    for (Py_ssize_t s = P; s < total; s++) {
        PyObject *name = plain_formal_at(fm, P, K, s);
        if (!PyUnicode_CheckExact(name)) return;
        // An exact str looked up among exact str keys: the lookup compares
        // str objects only, so it can neither run host code nor fail.
        PyObject *v = PyDict_GetItemWithError(d, name);
        f->dflt_values[s] = v;
        if (!v && s >= P + K) return;
    }
    Py_ssize_t first = P + K;
    while (first > P && f->dflt_values[first - 1]) first--;
    f->dflt_max = P + K;
    f->dflt_min = first;
}

// ---------------------------------------------------------------------------
// Self binding

// Index of name in a tuple, identity first, then equality: >= 0, -1 absent,
// -2 when a comparison fails.
static Py_ssize_t tuple_find(PyObject *tuple, PyObject *name) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyTuple_GET_ITEM(tuple, i) == name) return i;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(tuple, i), name, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// The number of call-namespace slots that receive arguments: the formal
// groups, each star formal taking one slot.
static Py_ssize_t function_formal_slot_count(QelFunction *f) {
    QelFormals *fm = reinterpret_cast<QelFormals *>(f->formals);
    return qel_formals_len(fm->pos) + qel_formals_len(fm->pos_only) + qel_formals_len(fm->kwd) +
           qel_formals_len(fm->kwd_only) + (fm->star ? 1 : 0) + (fm->starstar ? 1 : 0);
}

// Records the function's part of the tests of a call entering a cached
// frame by slot (entry_arity1, entry_raw_mask), once the self binding is
// decided.
static void function_note_entry(QelFunction *f) {
    f->entry_arity1 = 0;
    QelCode *c = fn_code(f);
    const Py_ssize_t n = f->simple_arity1 - 1;
    if (n < 0 || n > 63 || !c || (c->flags & QEL_CODE_YIELDS)) return;
    uint64_t mask = (static_cast<uint64_t>(1) << n) - 1;
    if (f->bind_self_state == QEL_BIND_SELF_STORE) {
        if (f->self_slot < n || f->self_slot > 63) return;
        mask |= static_cast<uint64_t>(1) << f->self_slot;
    } else if (f->bind_self_state != QEL_BIND_SELF_NEVER) {
        return;
    }
    f->entry_raw_mask = mask;
    f->entry_arity1 = f->simple_arity1;
}

// Decides once whether calls store the function into the local slot of its
// own name. A formal of that name shadows the function: its slot keeps the
// argument, so nothing is stored. 0 decided (either way), -1 when the membership test failed (the
// state stays undecided, so the next call tries again).
static int function_decide_self(QelFunction *f) {
    if (f->bind_self_state != QEL_BIND_SELF_UNDECIDED) return 0;
    QelCode *c = fn_code(f);
    PyObject *locals = c && c->nspec ? c->nspec->local_syms : nullptr;
    if (!f->name || !locals || PyTuple_GET_SIZE(locals) == 0) {
        f->bind_self_state = QEL_BIND_SELF_NEVER;
        function_note_entry(f);
        return 0;
    }
    // The comparison may run host code that decides for us first.
    OwnObj hold_locals = OwnObj::borrow(locals);
    OwnObj hold_name = OwnObj::borrow(f->name);
    Py_ssize_t i = tuple_find(locals, hold_name.get());
    if (i == -2) return -1;
    if (f->bind_self_state != QEL_BIND_SELF_UNDECIDED) return 0;
    if (i >= 0 && i >= function_formal_slot_count(f)) {
        f->self_slot = i;
        f->bind_self_state = QEL_BIND_SELF_STORE;
    } else {
        f->bind_self_state = QEL_BIND_SELF_NEVER;
    }
    function_note_entry(f);
    return 0;
}

// The decision depends only on the name, the code's locals and the formals,
// which a FunctionSpec fixes for all its functions; when the name and the
// locals compare purely (no host code, the same answer every time), it is
// taken once for the FunctionSpec and every function starts with it, so
// that even its first call is a simple one. `f` is a new function of the
// FunctionSpec with its name set.
static void function_spec_decide_self(QelFunctionSpec *spec, QelFunction *f) {
    if (spec->self_state == QEL_BIND_SELF_UNDECIDED) {
        QelCode *c = fn_code(f);
        PyObject *locals = c && c->nspec ? c->nspec->local_syms : nullptr;
        if (!f->name || !locals || PyTuple_GET_SIZE(locals) == 0) {
            spec->self_state = QEL_BIND_SELF_NEVER;
        } else {
            if (!qel_name_compares_purely(f->name)) return;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(locals); i++) {
                if (!qel_name_compares_purely(PyTuple_GET_ITEM(locals, i))) return;
            }
            Py_ssize_t i = tuple_find(locals, f->name);
            if (i == -2) {
                PyErr_Clear();
                return;
            }
            if (i >= 0 && i >= function_formal_slot_count(f)) {
                spec->self_slot = i;
                spec->self_state = QEL_BIND_SELF_STORE;
            } else {
                spec->self_state = QEL_BIND_SELF_NEVER;
            }
        }
    }
    f->bind_self_state = spec->self_state;
    f->self_slot = spec->self_state == QEL_BIND_SELF_STORE ? spec->self_slot : -1;
    function_note_entry(f);
}

// Stores value into the self slot of a call namespace: a raw slot takes a
// new reference, a slot holding a cell is stored through it. The slot lies
// among the locals by construction; a namespace of another layout is left
// alone rather than written out of bounds.
static int function_store_self_value(QelFunction *f, PyObject *ns, PyObject *value) {
    if (!ns || !QelNamespace_CheckFast(ns)) return 0;
    QelNamespace *q = qel_ns_cast(ns);
    if (f->self_slot < 0 || f->self_slot >= static_cast<Py_ssize_t>(q->u.fast.fast_locals)) return 0;
    return qel_ns_fast_store(q, f->self_slot, value);
}

int QelFunction_StoreSelf(PyObject *func, PyObject *ns) {
    QelFunction *f = qel_function_cast(func);
    if (f->bind_self_state != QEL_BIND_SELF_STORE) return 0;
    return function_store_self_value(f, ns, func);
}

// self is the object stored: the function itself on every call path.
int qel_function_bind_self_if_local(PyObject *func, PyObject *ns, PyObject *self) {
    QelFunction *f = qel_function_cast(func);
    if (f->bind_self_state == QEL_BIND_SELF_NEVER) return 0;
    if (function_decide_self(f) < 0) return -1;
    if (f->bind_self_state != QEL_BIND_SELF_STORE) return 0;
    if (function_store_self_value(f, ns, self ? self : func) < 0) return -1;
    return 1;
}

// ---------------------------------------------------------------------------
// Call namespaces

// A fresh copy of the base namespace, or NULL.
static PyObject *function_copy_base(PyObject *func) {
    QelFunction *f = qel_function_cast(func);
    if (!f->code) {
        function_no_code(func);
        return nullptr;
    }
    return QelNamespace_Copy(f->base_ns);
}

// The self-binding step after a full binding: decide when undecided, then
// store in state STORE.
static int function_bind_self_after_full(PyObject *func, PyObject *ns) {
    QelFunction *f = qel_function_cast(func);
    if (function_decide_self(f) < 0) return -1;
    return QelFunction_StoreSelf(func, ns);
}

PyObject *QelFunction_PrepareCallNamespace(PyObject *func, PyObject *args, PyObject *kwargs) {
    OwnObj ns = OwnObj::steal(function_copy_base(func));
    if (!ns) return nullptr;
    if (QelFormals_ApplyFast(qel_function_cast(func)->formals, ns.get(), args, kwargs) < 0 ||
        function_bind_self_after_full(func, ns.get()) < 0) {
        return nullptr;
    }
    return ns.release();
}

PyObject *QelFunction_PrepareCallNamespaceFromVector(PyObject *func, PyObject *const *args,
                                                     Py_ssize_t nargs, PyObject *kwnames) {
    OwnObj ns = OwnObj::steal(function_copy_base(func));
    if (!ns) return nullptr;
    if (QelFormals_VectorApplyFast(qel_function_cast(func)->formals, ns.get(), args,
                                   static_cast<size_t>(nargs), kwnames) < 0 ||
        function_bind_self_after_full(func, ns.get()) < 0) {
        return nullptr;
    }
    return ns.release();
}

// A simple call passes exactly the arity; more values than the namespace
// has locals would be written past its slots.
[[gnu::cold]] static int simple_arity_error(PyObject *func, size_t n) {
    PyErr_Format(PyExc_SystemError, "simple call of function at %p with %zu arguments: it takes %zd",
                 func, n, qel_function_cast(func)->simple_arity1 - 1);
    return -1;
}

static bool simple_fits(PyObject *ns, size_t n) {
    return n <= qel_ns_cast(ns)->u.fast.fast_locals;
}

PyObject *QelFunction_SimpleCallNamespaceFromVector(PyObject *func, PyObject *const *args,
                                                    Py_ssize_t n) {
    OwnObj ns = OwnObj::steal(function_copy_base(func));
    if (!ns) return nullptr;
    if (n < 0 || !simple_fits(ns.get(), static_cast<size_t>(n))) {
        simple_arity_error(func, static_cast<size_t>(n));
        return nullptr;
    }
    QelNamespace *q = qel_ns_cast(ns.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        if (qel_ns_fast_store(q, i, args[i]) < 0) return nullptr;
    }
    if (qel_function_cast(func)->bind_self_state != QEL_BIND_SELF_NEVER &&
        qel_function_bind_self_if_local(func, ns.get(), func) < 0) {
        return nullptr;
    }
    return ns.release();
}

PyObject *QelFunction_SimpleCallNamespaceStealBlock(PyObject *func, QelSegment *segment, size_t n) {
    OwnObj ns = OwnObj::steal(function_copy_base(func));
    if (!ns) return nullptr;
    if (!simple_fits(ns.get(), n)) {
        simple_arity_error(func, n);
        return nullptr;
    }
    if (n > 0 && QelFormals_SimpleStealApplyBlock(ns.get(), segment, n) < 0) return nullptr;
    if (QelFunction_StoreSelf(func, ns.get()) < 0) return nullptr;
    return ns.release();
}

PyObject *QelFunction_SimpleCallNamespaceStealSelfBlock(PyObject *func, PyObject *self,
                                                        QelSegment *segment, size_t n) {
    OwnObj ns = OwnObj::steal(function_copy_base(func));
    if (!ns) return nullptr;
    if (!simple_fits(ns.get(), n + 1)) {
        simple_arity_error(func, n + 1);
        return nullptr;
    }
    if (QelFormals_SimpleStealApplySelfBlock(ns.get(), self, segment, n) < 0) return nullptr;
    if (QelFunction_StoreSelf(func, ns.get()) < 0) return nullptr;
    return ns.release();
}

// ---------------------------------------------------------------------------
// Host calls: a Coroutine (or AsyncGenerator) over a fresh call namespace

// The coroutine over the call namespace, which is released (the coroutine
// keeps its own reference).
static PyObject *function_coroutine(PyObject *func, PyObject *ns) {
    if (!ns) return nullptr;
    PyObject *coro = QelCoroutine_NewFromCode(qel_function_cast(func)->code, ns);
    Py_DECREF(ns);
    return coro;
}

PyObject *QelFunction_VectorCall(PyObject *func, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
    QelFunction *f = qel_function_cast(func);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    bool simple = !kwnames && nargs + 1 == f->simple_arity1 &&
                  f->bind_self_state != QEL_BIND_SELF_UNDECIDED;
    PyObject *ns = simple ? QelFunction_SimpleCallNamespaceFromVector(func, args, nargs)
                          : QelFunction_PrepareCallNamespaceFromVector(func, args, nargs, kwnames);
    return function_coroutine(func, ns);
}

PyObject *QelFunction_Call(PyObject *func, PyObject *args, PyObject *kwargs) {
    if (args && !PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "function arguments must be a tuple, not %R", args);
        return nullptr;
    }
    if (kwargs) {
        if (!PyDict_Check(kwargs)) {
            PyErr_Format(PyExc_TypeError, "function keywords must be a dict, not %R", kwargs);
            return nullptr;
        }
        OwnObj empty;
        if (!args) {
            empty = OwnObj::steal(PyTuple_New(0));
            if (!empty) return nullptr;
        }
        return function_coroutine(
            func, QelFunction_PrepareCallNamespace(func, args ? args : empty.get(), kwargs));
    }
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    PyObject *const *items = n ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    return QelFunction_VectorCall(func, items, static_cast<size_t>(n), nullptr);
}

PyObject *QelFunction_CallNoArgs(PyObject *func) { return QelFunction_VectorCall(func, nullptr, 0, nullptr); }

// ---------------------------------------------------------------------------
// The frame cache

QelDynFrame *QelFunction_PopCachedFrame(QelFunction *func) {
    QelDynFrame *frame = func->cached_frame;
    if (!frame) return nullptr;
    func->cached_frame = frame->u.frame.back_frame;
    frame->u.frame.back_frame = nullptr;
    return frame;
}

// Frees every cached frame. Each is taken off the stack before it is freed:
// releasing its namespace may run host code that calls the function.
static void function_free_cached_frames(QelFunction *f) {
    while (QelDynFrame *frame = QelFunction_PopCachedFrame(f)) {
        frame->parent = nullptr;
        qel_dynnode_free(frame);
    }
}

// Empties the locals of a frame namespace for the cache and gives it the
// template's raw bits. When at most 64 locals and every one of them is a raw
// slot in both, no cell is shared again: each value is only released. Else
// the general reset.
static inline void frame_reset_locals(QelNamespace *ns, QelNamespace *t) {
    const Py_ssize_t nlocals = ns->u.fast.fast_locals;
    if (nlocals <= 64 && ns->u.fast.fast_count <= 128) {
        const uint64_t mask = qel_ns_raw_mask_first(nlocals);
        if ((ns->core.fast_raw[0] & t->core.fast_raw[0] & mask) == mask) {
            ns->core.fast_raw[0] = t->core.fast_raw[0];
            ns->core.fast_raw[1] = t->core.fast_raw[1];
            for (Py_ssize_t i = 0; i < nlocals; i++) {
                PyObject *old = ns->fast[i];
                ns->fast[i] = nullptr;
                Py_XDECREF(old);
            }
            return;
        }
    }
    qel_ns_reset_from(ns, t, 0, -1);
}

int QelFunction_CacheFrame(PyObject *func, QelDynFrame *frame) {
    if (!func || !frame || !QelFunction_Check(func)) return 0;
    QelFunction *f = qel_function_cast(func);
    if (!qel_function_frame_cacheable(f, frame)) return 0;
    // Locals emptied (template cells shared again), raw bits from the
    // template (the base namespace, as qel_function_frame_cacheable
    // checked); closure and global cells stay.
    frame_reset_locals(qel_ns_cast(frame->ns), qel_ns_cast(f->base_ns));
    if (frame->stack && frame->stack->len) qel_stack_clear_fast(&frame->stack);
    qel_dyn_frame_reset_for_cache(frame);
    // Releasing the locals above may have run host code that changed the
    // stack: the top is read after it.
    QelDynFrame *top = f->cached_frame;
    if (top && top->u.frame.depth >= QEL_FUNCTION_FRAME_CACHE_MAX) return 0;
    frame->u.frame.back_frame = top;
    frame->u.frame.depth = static_cast<uint16_t>(top ? top->u.frame.depth + 1 : 1);
    frame->u.frame.cache_shaped = qel_function_frame_shape(frame);
    f->cached_frame = frame;
    return 1;
}

// ---------------------------------------------------------------------------
// Compiled calls

// Enters a cached frame: the arguments go into its fast slots (through
// the cell of a boxed slot), the recorded defaults into the formals left
// out (Dflt: the caller found them to complete the call into raw empty
// slots, which no cell store precedes), then the self store, then the
// frame is linked as the current one. The frame is taken off the cache
// first, so host code run by a cell store cannot hand the same frame to a
// nested call.
template <bool Dflt>
static QelOpResult function_enter_cached(QelEvalState *es, QelFunction *f, PyObject *const *args,
                                         Py_ssize_t nargs, uint32_t depth) {
    QelDynFrame *frame = QelFunction_PopCachedFrame(f);
    QelNamespace *q = qel_ns_cast(frame->ns);
    PyObject *func = reinterpret_cast<PyObject *>(f);
    for (Py_ssize_t i = 0; i < nargs; i++) {
        if (qel_ns_fast_store(q, i, args[i]) < 0) goto fail;
    }
    if constexpr (Dflt) qel_function_fill_defaults(f, q, nargs);
    if (QelFunction_StoreSelf(func, frame->ns) < 0) goto fail;
    qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    frame->u.frame.fn = Py_NewRef(func);
    return qel_call_installed(es);
fail:
    QelNamespace_ResetToTemplate(frame->ns);
    qel_dynframe_free(frame);
    return qel_op_result(QEL_RES_RAISE);
}

// A positional call of nargs arguments, fewer than the plain formals, of a
// function whose code does not yield, not a tail call: when the recorded
// defaults complete it (the self binding decided, the defaults current and
// complete, the cached frame's formal slots raw and empty), it enters the
// cached frame by slot as a simple call; true with the result in *out.
// False (nothing done) otherwise.
[[gnu::noinline]] static bool function_install_defaults(QelEvalState *es, QelFunction *f,
                                                        PyObject *const *args, Py_ssize_t nargs,
                                                        QelOpResult *out) {
    if (!f->cached_frame || f->bind_self_state == QEL_BIND_SELF_UNDECIDED ||
        !qel_function_defaults_complete(f, nargs) ||
        !qel_ns_first_slots_free(qel_ns_cast(f->cached_frame->ns), f->plain_arity1 - 1))
        return false;
    uint32_t depth = es->frame ? static_cast<uint32_t>(es->frame->u.frame.depth) + 1u : 1u;
    if (depth > es->recursion_limit) {
        qel_eval_recursion_error();
        *out = qel_op_result(QEL_RES_RAISE);
        return true;
    }
    *out = function_enter_cached<true>(es, f, args, nargs, depth);
    return true;
}

QelOpResult QelFunction_Install(QelEvalState *es, PyObject *func, PyObject *const *args,
                                Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    QelFunction *f = qel_function_cast(func);
    QelCode *code = fn_code(f);
    if (!code) {
        function_no_code(func);
        return qel_op_result(QEL_RES_RAISE);
    }
    bool simple = !kwnames && nargs + 1 == f->simple_arity1 &&
                  f->bind_self_state != QEL_BIND_SELF_UNDECIDED;
    bool generator = (code->flags & QEL_CODE_YIELDS) != 0;
    if (tail_call || !simple || generator) {
        // Fewer positional arguments than plain formals, the rest completed
        // by the recorded defaults, enter a cached frame by slot as a
        // simple call.
        if (!kwnames && !tail_call && !generator && nargs + 1 < f->plain_arity1) {
            QelOpResult res;
            if (function_install_defaults(es, f, args, nargs, &res)) return res;
        }
        PyObject *ns = simple ? QelFunction_SimpleCallNamespaceFromVector(func, args, nargs)
                              : QelFunction_PrepareCallNamespaceFromVector(func, args, nargs, kwnames);
        if (!ns) return qel_op_result(QEL_RES_RAISE);
        if (generator) {
            PyObject *gen = QelAsyncGen_NewFromCodeAndNs(f->code, ns);
            return gen ? qel_op_result(QEL_RES_RETURN, gen) : qel_op_result(QEL_RES_RAISE);
        }
        // The code stays alive through the frame it is installed in.
        QelOpResult res = QelEvalState_InstallCallFrame(es, code, ns, tail_call);
        if (res.kind != QEL_RES_RAISE && es->frame) Py_XSETREF(es->frame->u.frame.fn, Py_NewRef(func));
        return res;
    }
    uint32_t depth = es->frame ? static_cast<uint32_t>(es->frame->u.frame.depth) + 1u : 1u;
    if (depth > es->recursion_limit) {
        qel_eval_recursion_error();
        return qel_op_result(QEL_RES_RAISE);
    }
    if (f->cached_frame) return function_enter_cached<false>(es, f, args, nargs, depth);
    PyObject *ns = QelFunction_SimpleCallNamespaceFromVector(func, args, nargs);
    if (!ns) return qel_op_result(QEL_RES_RAISE);
    QelDynFrame *frame = qel_dyn_push_frame_unchecked(es, code, ns);
    if (!frame) return qel_op_result(QEL_RES_RAISE);
    frame->u.frame.cache_shaped = qel_function_fresh_frame_shape(f, frame);
    frame->u.frame.fn = Py_NewRef(func);
    return qel_call_installed(es);
}

// ---------------------------------------------------------------------------
// Python surface

// The name shown by repr and the name getters: the override, else the
// FunctionSpec's name, else the code's name; NULL when none is set (borrowed).
static PyObject *function_display_name(QelFunction *f) {
    if (f->name_override) return f->name_override;
    if (f->name) return f->name;
    QelCode *c = fn_code(f);
    if (c && c->name && c->name != Py_None) return c->name;
    return nullptr;
}

static PyObject *function_get_name(PyObject *self, void *) {
    PyObject *name = function_display_name(qel_function_cast(self));
    return name ? Py_NewRef(name) : PyUnicode_FromString("<lambda>");
}

static int function_set_name(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(qel_function_cast(self)->name_override, Py_NewRef(value));
    return 0;
}

static PyObject *function_get_qualname(PyObject *self, void *) {
    QelFunction *f = qel_function_cast(self);
    if (f->qualname_override) return Py_NewRef(f->qualname_override);
    return function_get_name(self, nullptr);
}

static int function_set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(qel_function_cast(self)->qualname_override, Py_NewRef(value));
    return 0;
}

static PyObject *function_get_module(PyObject *self, void *) {
    PyObject *m = qel_function_cast(self)->module_override;
    return Py_NewRef(m ? m : Py_None);
}

static int function_set_module(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(qel_function_cast(self)->module_override, Py_XNewRef(value));
    return 0;
}

// The values of the base namespace's non-empty reference cells, by slot
// name: the variables the function closes over.
// The FunctionSpec's name and the docstring read as None when unset.
static PyObject *function_get_spec_name(PyObject *self, void *) {
    PyObject *name = qel_function_cast(self)->name;
    return Py_NewRef(name ? name : Py_None);
}

static PyObject *function_get_doc(PyObject *self, void *) {
    PyObject *doc = qel_function_cast(self)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}

static int function_set_doc(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(qel_function_cast(self)->doc, Py_XNewRef(value));
    return 0;
}

static PyObject *function_get_closures(PyObject *self, void *) {
    QelFunction *f = qel_function_cast(self);
    OwnObj out = OwnObj::steal(PyDict_New());
    if (!out) return nullptr;
    if (!f->base_ns || !QelNamespace_CheckFast(f->base_ns)) return out.release();
    QelNamespace *q = qel_ns_cast(f->base_ns);
    PyObject *names = q->u.fast.fast_names;
    Py_ssize_t n = names ? PyTuple_GET_SIZE(names) : 0;
    if (n > static_cast<Py_ssize_t>(q->u.fast.fast_count)) n = q->u.fast.fast_count;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (qel_ns_is_raw(q, i) || !q->fast[i]) continue;
        // Host code run by a cell kind's read may rebind the slot.
        OwnObj cell = OwnObj::borrow(q->fast[i]);
        int empty = QelRef_IsEmpty(cell.get());
        if (empty < 0) return nullptr;
        if (empty) continue;
        OwnObj value = OwnObj::steal(QelRef_Deref(cell.get()));
        if (!value || PyDict_SetItem(out.get(), PyTuple_GET_ITEM(names, i), value.get()) < 0) {
            return nullptr;
        }
    }
    return out.release();
}

static PyObject *function_getset_signature(PyObject *self, void *) { return qel_function_get_signature(self); }

static PyObject *function_getset_annotations(PyObject *self, void *) {
    return qel_function_get_annotations(self);
}

static int function_setset_annotations(PyObject *self, PyObject *value, void *) {
    return qel_function_set_annotations(self, value);
}

static PyObject *function_repr(PyObject *self) {
    PyObject *name = function_display_name(qel_function_cast(self));
    if (!name) return PyUnicode_FromFormat("<qelvani function <lambda> at %p>", self);
    return PyUnicode_FromFormat("<qelvani function %R at %p>", name, self);
}

// Read from an instance the function binds to it; read from a class it is
// itself.
static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return QelBoundMethod_New(self, obj);
}

static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    QelFunction *f = qel_function_cast(self);
    for (QelDynFrame *frame = f->cached_frame; frame; frame = frame->u.frame.back_frame) {
        int r = qel_dynnode_traverse(frame, visit, arg);
        if (r) return r;
    }
    Py_VISIT(f->name);
    Py_VISIT(f->code);
    Py_VISIT(f->base_ns);
    Py_VISIT(f->formals);
    Py_VISIT(f->doc);
    Py_VISIT(f->inspect_signature);
    Py_VISIT(f->dict);
    Py_VISIT(f->creation_annotations);
    Py_VISIT(f->annotations_cache);
    Py_VISIT(f->name_override);
    Py_VISIT(f->qualname_override);
    Py_VISIT(f->module_override);
    return 0;
}

// Code, base namespace, formals and name stay until deallocation, so that a
// function the collector cleared can still be called.
static int function_clear(PyObject *self) {
    QelFunction *f = qel_function_cast(self);
    function_free_cached_frames(f);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->inspect_signature);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->creation_annotations);
    Py_CLEAR(f->annotations_cache);
    Py_CLEAR(f->name_override);
    Py_CLEAR(f->qualname_override);
    Py_CLEAR(f->module_override);
    return 0;
}

// Through the host's trashcan: a function may hold the last reference to
// another (in its dict, its annotations, its namespace), and a long chain
// of them must not be freed by native recursion.
static void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, function_dealloc)
    QelFunction *f = qel_function_cast(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->code);
    Py_CLEAR(f->base_ns);
    Py_CLEAR(f->formals);
    PyMem_Free(f->dflt_values);
    f->dflt_values = nullptr;
    if (fn_freecount < QEL_FUNCTION_FREELIST_MAX) {
        f->code = reinterpret_cast<PyObject *>(fn_freelist);
        fn_freelist = f;
        fn_freecount++;
    } else {
        Py_TYPE(self)->tp_free(self);
    }
    Py_TRASHCAN_END
}

static PyMemberDef function_members[] = {
    {"code", Py_T_OBJECT_EX, offsetof(QelFunction, code), Py_READONLY, nullptr},
    {"formals", Py_T_OBJECT_EX, offsetof(QelFunction, formals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef function_getset[] = {
    {"name", function_get_spec_name, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"closures", function_get_closures, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_getset_signature, nullptr, nullptr, nullptr},
    {"__annotations__", function_getset_annotations, function_setset_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

QelEvaluatedTypeObject QelFunctionType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.function",
        .tp_basicsize = sizeof(QelFunction),
        .tp_dealloc = function_dealloc,
        .tp_vectorcall_offset = offsetof(QelFunction, vectorcall),
        .tp_repr = function_repr,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR,
        .tp_doc = "Callable(Code, base_namespace, FormalsSpec). Calling with (*args, **kwargs) "
                  "binds formals and returns a Coroutine.",
        .tp_traverse = function_traverse,
        .tp_clear = function_clear,
        .tp_members = function_members,
        .tp_getset = function_getset,
        .tp_base = &QelEvaluatedType.type,
        .tp_descr_get = function_descr_get,
        .tp_dictoffset = offsetof(QelFunction, dict),
        .tp_new = function_tp_new,
        .tp_free = PyObject_GC_Del,
    },
    {
        .qc_vinstall = QelFunction_Install,
        .qc_pycall = QelFunction_Call,
        .qc_pyvectorcall = QelFunction_VectorCall,
    },
    {},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_func_init(PyObject *module) {
    if (qel_module_add_type(module, &QelFunctionType.type, "function") < 0 ||
        qel_module_add_type(module, &QelFunctionType.type, "Function") < 0 ||
        qel_module_add_type(module, &QelExpressionType.type, "Expression") < 0 ||
        qel_module_add_type(module, &QelFunctionSpecType, "FunctionSpec") < 0 ||
        qel_module_add_type(module, &QelBoundMethodType.type, "BoundMethod") < 0) {
        return -1;
    }
    return 0;
}

// The unit's cached objects: the docstring key, the dead functions kept for
// reuse and the lazily loaded inspect objects.
int qelvani_func_clear(PyObject *module) {
    (void)module;
    Py_CLEAR(str_doc);
    function_freelist_drain();
    qel_inspect_clear();
    return 0;
}
