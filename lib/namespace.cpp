// Namespace specifications, the namespace objects and their allocation,
// creation from a spec, the full path and the call copy, collector
// visibility, and the unit's start-up and tear-down. Binding operations live
// in namespace_ops.cpp, the Python surface in namespace_py.cpp, module
// namespaces and modules in namespace_module.cpp.
#include "namespace.h"

#include "compat_313.h"

#include <cstring>
#include <initializer_list>

#include "compat_313.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;
using namespace qel_ns_detail;

namespace qel_ns_detail {
PyObject *str_namespace = nullptr;
PyObject *str_class = nullptr;
PyObject *str_module = nullptr;
PyObject *mirrored_names = nullptr;

PyObject *intern_once(PyObject **slot, const char *text) {
    if (!*slot) *slot = PyUnicode_InternFromString(text);
    return *slot;
}
}  // namespace qel_ns_detail

// ---------------------------------------------------------------------------
// Namespace specifications

// A symbol sequence as a tuple: NULL or None for none, else the host's
// sequence conversion.
static PyObject *spec_syms_tuple(PyObject *seq) {
    if (!seq || seq == Py_None) return PyTuple_New(0);
    return PySequence_Tuple(seq);
}

// The local, closure and global symbol tuples one after the other in a new
// tuple: the names of the fast slots in slot order.
static PyObject *syms_joined(PyObject *local, PyObject *closure, PyObject *global) {
    PyObject *parts[] = {local, closure, global};
    Py_ssize_t n = 0;
    for (PyObject *t : parts) n += PyTuple_GET_SIZE(t);
    PyObject *names = PyTuple_New(n);
    if (!names) return nullptr;
    Py_ssize_t k = 0;
    for (PyObject *t : parts) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++) {
            PyTuple_SET_ITEM(names, k++, Py_NewRef(PyTuple_GET_ITEM(t, i)));
        }
    }
    return names;
}

PyObject *QelNamespaceSpec_New(PyObject *name, PyObject *local_syms, PyObject *closure_syms,
                               PyObject *global_syms) {
    if (name == Py_None) name = nullptr;
    if (name && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "name must be a str, not %R", name);
        return nullptr;
    }
    OwnObj local = OwnObj::steal(spec_syms_tuple(local_syms));
    if (!local) return nullptr;
    OwnObj closure = OwnObj::steal(spec_syms_tuple(closure_syms));
    if (!closure) return nullptr;
    OwnObj global = OwnObj::steal(spec_syms_tuple(global_syms));
    if (!global) return nullptr;

    Py_ssize_t nl = PyTuple_GET_SIZE(local.get());
    Py_ssize_t nc = PyTuple_GET_SIZE(closure.get());
    Py_ssize_t ng = PyTuple_GET_SIZE(global.get());
    OwnObj names = OwnObj::steal(syms_joined(local.get(), closure.get(), global.get()));
    if (!names) return nullptr;

    QelNamespaceSpec *spec = PyObject_GC_New(QelNamespaceSpec, &QelNamespaceSpecType);
    if (!spec) return nullptr;
    spec->ns_name = Py_XNewRef(name);
    spec->local_syms = local.release();
    spec->closure_syms = closure.release();
    spec->global_syms = global.release();
    spec->fast_names = names.release();
    spec->fast_raw[0] = spec->fast_raw[1] = 0;
    spec->fast_raw_more = nullptr;
    OwnObj owner = OwnObj::steal(reinterpret_cast<PyObject *>(spec));

    Py_ssize_t total = nl + nc + ng;
    Py_ssize_t more = qel_ns_raw_more_words(total);
    if (more > 0) {
        spec->fast_raw_more = static_cast<uint64_t *>(PyMem_Calloc((size_t)more, sizeof(uint64_t)));
        if (!spec->fast_raw_more) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < nl; i++) {
        uint64_t *w = qel_ns_raw_word_in(spec->fast_raw, spec->fast_raw_more, i);
        *w |= (uint64_t)1 << (i % 64);
    }
    PyObject_GC_Track(spec);
    return owner.release();
}

static PyObject *nspec_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "NamespaceSpec() takes no keyword arguments");
        return nullptr;
    }
    PyObject *name, *local, *closure, *global = nullptr;
    if (!PyArg_ParseTuple(args, "OOO|O:NamespaceSpec", &name, &local, &closure, &global)) {
        return nullptr;
    }
    return QelNamespaceSpec_New(name, local, closure, global);
}

// Untracked before the members go (a NamespaceSpec that failed construction
// was never tracked; untracking it is harmless).
static void nspec_dealloc(PyObject *self) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(spec->ns_name);
    Py_CLEAR(spec->local_syms);
    Py_CLEAR(spec->closure_syms);
    Py_CLEAR(spec->global_syms);
    Py_CLEAR(spec->fast_names);
    PyMem_Free(spec->fast_raw_more);
    spec->fast_raw_more = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// Symbols may be any objects, which can hold their NamespaceSpec (a symbol
// that keeps the code built from it), so the symbol tuples are visited.
// There is no clear function: the tuples are immutable and made before the
// NamespaceSpec, so a cycle through them always runs through some other
// object the collector clears, and readers of a NamespaceSpec count on its
// tuples being present.
static int nspec_traverse(PyObject *self, visitproc visit, void *arg) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    Py_VISIT(spec->ns_name);
    Py_VISIT(spec->local_syms);
    Py_VISIT(spec->closure_syms);
    Py_VISIT(spec->global_syms);
    Py_VISIT(spec->fast_names);
    return 0;
}

static PyObject *nspec_repr(PyObject *self) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    PyObject *e = empty.get();
    return PyUnicode_FromFormat("NamespaceSpec(%R, %R, %R, %R)",
                                spec->ns_name ? spec->ns_name : Py_None,
                                spec->closure_syms ? spec->closure_syms : e,
                                spec->local_syms ? spec->local_syms : e,
                                spec->global_syms ? spec->global_syms : e);
}

// Membership: among the local, closure or global symbols, tested in that
// order; a failing comparison fails the test.
static int nspec_contains(PyObject *self, PyObject *name) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    for (PyObject *t : {spec->local_syms, spec->closure_syms, spec->global_syms}) {
        if (!t) continue;
        int r = PySequence_Contains(t, name);
        if (r != 0) return r;
    }
    return 0;
}

static PyObject *nspec_get_namespace(PyObject *self, PyObject *parent) {
    PyObject *ns = QelNamespace_FromSpec(self, parent);
    if (ns) QelNamespace_TrackChain(ns);
    return ns;
}

static PyMethodDef nspec_methods[] = {
    {"get_namespace", nspec_get_namespace, METH_O,
     "get_namespace(parent)\nMake a Namespace from this NamespaceSpec under parent (a namespace or None)."},
    {nullptr, nullptr, 0, nullptr},
};

static PyObject *nspec_get_name(PyObject *self, void *) {
    PyObject *name = reinterpret_cast<QelNamespaceSpec *>(self)->ns_name;
    return Py_NewRef(name ? name : Py_None);
}

static PyGetSetDef nspec_getset[] = {
    {"name", nspec_get_name, nullptr, "The namespace name, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMemberDef nspec_members[] = {
    {"local_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, local_syms), Py_READONLY, nullptr},
    {"closure_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, closure_syms), Py_READONLY, nullptr},
    {"global_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, global_syms), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PySequenceMethods nspec_as_sequence = {
    .sq_contains = nspec_contains,
};

PyTypeObject QelNamespaceSpecType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "NamespaceSpec",
    .tp_basicsize = sizeof(QelNamespaceSpec),
    .tp_dealloc = nspec_dealloc,
    .tp_repr = nspec_repr,
    .tp_as_sequence = &nspec_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "NamespaceSpec(name, local_syms, closure_syms[, global_syms])\n"
              "The static shape of a namespace: its name and its local, closure and global symbols.",
    .tp_traverse = nspec_traverse,
    .tp_methods = nspec_methods,
    .tp_members = nspec_members,
    .tp_getset = nspec_getset,
    .tp_new = nspec_new,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------
// Namespace objects: allocation and release

// The namespace of native frames: static, immortal, never tracked. Its name,
// binds and fast names are filled in at start-up.
QelNamespace qel_ns_empty_object = {
    {.fast = {PyVarObject_HEAD_INIT(&QelNamespaceType, 0) 0, 0, nullptr, nullptr}},
    {nullptr, nullptr, nullptr, nullptr, {0, 0}},
    {nullptr},
};

PyObject *QelNamespace_Empty(void) { return reinterpret_cast<PyObject *>(&qel_ns_empty_object); }

static inline int ns_is_empty_object(PyObject *o) {
    return o == reinterpret_cast<PyObject *>(&qel_ns_empty_object);
}

// Dead plain namespaces of capacity QEL_NS_MIN_SLOTS, linked through parent.
static QelNamespace *ns_freelist = nullptr;
static int ns_freecount = 0;
static const int QEL_NS_FREELIST_MAX = 256;

void qel_ns_copy_raw_bits(uint64_t *dst_inline, uint64_t *dst_more, const uint64_t *src_inline,
                          const uint64_t *src_more, Py_ssize_t count) {
    dst_inline[0] = src_inline[0];
    dst_inline[1] = src_inline[1];
    Py_ssize_t more = qel_ns_raw_more_words(count);
    if (more > 0 && dst_more && src_more) {
        std::memcpy(dst_more, src_more, (size_t)more * sizeof(uint64_t));
    }
}

// A new, untracked namespace object of `type` with room for n slots. Its
// slots, raw words and template are clear; the caller fills the rest.
static QelNamespace *ns_alloc(PyTypeObject *type, Py_ssize_t n) {
    if (n < 0 || n > (PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(PyObject *)) - 64) {
        PyErr_NoMemory();
        return nullptr;
    }
    QelNamespace *ns;
    if (type == &QelNamespaceType && n <= QEL_NS_MIN_SLOTS) {
        if (ns_freelist) {
            ns = ns_freelist;
            ns_freelist = reinterpret_cast<QelNamespace *>(ns->core.parent);
            ns_freecount--;
            ns->core.parent = nullptr;
            ns->core.template_ns = nullptr;
            ns->core.fast_raw[0] = ns->core.fast_raw[1] = 0;
            ns->u.fast.fast_raw_more = nullptr;
            _Py_NewReference(reinterpret_cast<PyObject *>(ns));
            return ns;
        }
        ns = PyObject_GC_NewVar(QelNamespace, type, QEL_NS_MIN_SLOTS);
        if (!ns) return nullptr;
        ns->u.fast.fast_count = ns->u.fast.fast_locals = 0;
        ns->u.fast.fast_names = nullptr;
        ns->u.fast.fast_raw_more = nullptr;
        std::memset(&ns->core, 0, sizeof(ns->core));
        std::memset(ns->fast, 0, QEL_NS_MIN_SLOTS * sizeof(PyObject *));
        return ns;
    }
    Py_ssize_t more = qel_ns_raw_more_words(n);
    ns = PyObject_GC_NewVar(QelNamespace, type, n + more);
    if (!ns) return nullptr;
    ns->u.fast.fast_count = ns->u.fast.fast_locals = 0;
    ns->u.fast.fast_names = nullptr;
    std::memset(&ns->core, 0, sizeof(ns->core));
    std::memset(ns->fast, 0, (size_t)(n + more) * sizeof(PyObject *));
    ns->u.fast.fast_raw_more = more > 0 ? reinterpret_cast<uint64_t *>(&ns->fast[n]) : nullptr;
    return ns;
}

// Releases the header fields, binds and slots (dealloc steps 2 and 3). A
// call copy only owns its template; name, parent and names are the template's.
static void ns_release_contents(QelNamespace *ns) {
    if (ns->core.template_ns) {
        ns->core.name = nullptr;
        ns->core.parent = nullptr;
        ns->u.fast.fast_names = nullptr;
        Py_CLEAR(ns->core.template_ns);
    } else {
        Py_CLEAR(ns->core.name);
        Py_CLEAR(ns->core.parent);
        Py_CLEAR(ns->u.fast.fast_names);
    }
    Py_CLEAR(ns->core.binds);
    for (Py_ssize_t i = (Py_ssize_t)ns->u.fast.fast_count - 1; i >= 0; i--) {
        Py_CLEAR(ns->fast[i]);
    }
    ns->u.fast.fast_count = 0;
    ns->u.fast.fast_locals = 0;
}

static void ns_dealloc(PyObject *self) {
    QelNamespace *ns = qel_ns_cast(self);
    if (qel_gc_is_tracked(self)) PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, ns_dealloc)
    ns_release_contents(ns);
    if (Py_IS_TYPE(self, &QelNamespaceType) && Py_SIZE(self) == QEL_NS_MIN_SLOTS &&
        ns_freecount < QEL_NS_FREELIST_MAX) {
        ns->core.fast_raw[0] = ns->core.fast_raw[1] = 0;
        ns->core.parent = reinterpret_cast<PyObject *>(ns_freelist);
        ns_freelist = ns;
        ns_freecount++;
    } else {
        Py_TYPE(self)->tp_free(self);
    }
    Py_TRASHCAN_END
}

static int ns_traverse(PyObject *self, visitproc visit, void *arg) {
    QelNamespace *ns = qel_ns_cast(self);
    if (ns->core.template_ns) {
        Py_VISIT(ns->core.template_ns);
    } else {
        Py_VISIT(ns->core.name);
        Py_VISIT(ns->core.parent);
        Py_VISIT(ns->u.fast.fast_names);
    }
    Py_VISIT(ns->core.binds);
    for (Py_ssize_t i = (Py_ssize_t)ns->u.fast.fast_count - 1; i >= 0; i--) {
        Py_VISIT(ns->fast[i]);
    }
    return 0;
}

static int ns_tp_clear(PyObject *self) {
    ns_release_contents(qel_ns_cast(self));
    return 0;
}

static int ns_is_gc(PyObject *self) { return !ns_is_empty_object(self); }

// ---------------------------------------------------------------------------
// Collector visibility

// Whether the walk tracks `cur` and goes on to its parent: a namespace of
// any kind that takes part in collection and is not tracked yet. An exact
// Namespace, the common case, is tested without calls.
static inline bool ns_track_next(PyObject *cur) {
    if (Py_IS_TYPE(cur, &QelNamespaceType)) return !ns_is_empty_object(cur) && !qel_gc_is_tracked(cur);
    return QelNamespace_CheckAny(cur) && PyObject_IS_GC(cur) && !PyObject_GC_IsTracked(cur);
}

void QelNamespace_TrackChain(PyObject *ns) {
    PyObject *cur = ns;
    while (cur && ns_track_next(cur)) {
        PyObject_GC_Track(cur);
        cur = qel_ns_core(cur)->parent;
    }
}

PyObject *QelNamespace_Reveal(PyObject *ns) {
    if (!ns) return nullptr;
    QelNamespace_TrackChain(ns);
    return Py_NewRef(ns);
}

int QelNamespace_TraverseUntracked(PyObject *ns, visitproc visit, void *arg) {
    if (!ns || !QelNamespace_CheckAny(ns) || !PyObject_IS_GC(ns) || PyObject_GC_IsTracked(ns)) {
        return 0;
    }
    return Py_TYPE(ns)->tp_traverse(ns, visit, arg);
}

int QelNamespace_IsRevealed(PyObject *ns) {
    if (ns_is_empty_object(ns)) return 1;
    return PyObject_IS_GC(ns) && PyObject_GC_IsTracked(ns);
}

// A local that the template itself has boxed is not raw in the template, so
// after the reset the slot takes the template's cell again, as a fresh call
// copy would: a reference slot is never left empty. The raw bits are restored
// first and each slot is replaced before its old content is released, so the
// namespace is consistent whenever a release runs host code.
void QelNamespace_ResetToTemplate(PyObject *self) {
    if (!self || !QelNamespace_CheckFast(self)) return;
    PyObject *tmpl = qel_ns_cast(self)->core.template_ns;
    if (!tmpl || !QelNamespace_CheckFast(tmpl)) return;
    qel_ns_reset_from(qel_ns_cast(self), qel_ns_cast(tmpl), 0, -1);
}

// ---------------------------------------------------------------------------
// Creation

// None counts as no parent; any other parent must be a namespace.
static int ns_check_parent(PyObject **parent) {
    if (*parent == Py_None) *parent = nullptr;
    if (*parent && !QelNamespace_CheckAny(*parent)) {
        PyErr_Format(PyExc_TypeError, "Namespace parent must be Namespace, not %R", *parent);
        return -1;
    }
    return 0;
}

static int ns_check_spec(PyObject *nspec) {
    if (!nspec || !QelNamespaceSpec_CheckExact(nspec)) {
        PyErr_Format(PyExc_TypeError, "expected NamespaceSpec, not %R", nspec ? nspec : Py_None);
        return -1;
    }
    return 0;
}

// The common case of the walk for a closure symbol: the given parent is an
// exact Namespace without a bindings dict (a call namespace, typically) and
// one of its slots bears the symbol itself. The walk would stop at that
// slot: its cell, or a new cell boxing a raw slot. 1 with *cell set
// (borrowed), 0 when the case does not apply (nothing done), -1 when boxing
// failed.
static int ns_closure_cell_here(PyObject *parent, PyObject *sym, PyObject **cell) {
    if (!parent || !QelNamespace_CheckExact(parent)) return 0;
    QelNamespace *p = qel_ns_cast(parent);
    if (p->core.binds) return 0;
    Py_ssize_t at = qel_ns_slot_by_identity(p, sym);
    if (at < 0) return 0;
    if (qel_ns_is_raw(p, at)) {
        *cell = ns_box_slot(p, at);
        return *cell ? 1 : -1;
    }
    *cell = p->fast[at];
    return *cell ? 1 : 0;
}

// Fills the closure slots from `first` on with the cells the parent chain
// holds for each symbol; with `binds`, each cell is also entered there.
static int ns_fill_closure(QelNamespace *ns, Py_ssize_t first, PyObject *syms, PyObject *parent,
                           PyObject *binds) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(syms); i++) {
        PyObject *sym = PyTuple_GET_ITEM(syms, i);
        PyObject *cell = nullptr;
        int here = ns_closure_cell_here(parent, sym, &cell);
        if (here < 0) return -1;
        if (!here && QelNamespace_FindRef(parent, sym, &cell) < 0) return -1;
        if (!cell) {
            PyErr_Format(PyExc_NameError, "No such reference: %S", sym);
            return -1;
        }
        Py_INCREF(cell);
        if (binds && PyDict_SetItem(binds, sym, cell) < 0) {
            Py_DECREF(cell);
            return -1;
        }
        ns->fast[first + i] = cell;
        qel_ns_set_raw(ns, first + i, 0);
    }
    return 0;
}

// Fills the global slots from `first` on with the cells of the first module
// namespace up the parent chain, promoting claimed builtin cells into it.
static int ns_fill_globals(QelNamespace *ns, Py_ssize_t first, PyObject *syms, PyObject *parent,
                           PyObject *binds) {
    if (PyTuple_GET_SIZE(syms) == 0) return 0;
    PyObject *mod = parent;
    while (mod && !QelModuleNamespace_CheckExact(mod)) {
        if (!QelNamespace_CheckAny(mod)) {
            mod = nullptr;
            break;
        }
        mod = qel_ns_core(mod)->parent;
    }
    if (!mod) {
        PyErr_SetString(PyExc_RuntimeError, "global_syms require module in parent chain");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(syms); i++) {
        PyObject *sym = PyTuple_GET_ITEM(syms, i);
        PyObject *cell = mdl_ns_claim_promote(mod, sym);
        if (!cell) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "No such reference in module: %S", sym);
            return -1;
        }
        if (binds && PyDict_SetItem(binds, sym, cell) < 0) {
            Py_DECREF(cell);
            return -1;
        }
        ns->fast[first + i] = cell;
        qel_ns_set_raw(ns, first + i, 0);
    }
    return 0;
}

// Creation from a NamespaceSpec, shared by QelNamespace_FromSpec and
// QelCollectorNamespace_New.
static PyObject *ns_from_spec(PyTypeObject *type, PyObject *nspec, PyObject *parent) {
    if (ns_check_spec(nspec) < 0 || ns_check_parent(&parent) < 0) return nullptr;
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(nspec);
    Py_ssize_t n = spec->fast_names ? PyTuple_GET_SIZE(spec->fast_names) : 0;
    // The default name is interned again when a namespace is made after the
    // unit was torn down (the types outlive the module).
    PyObject *name = spec->ns_name ? spec->ns_name : intern_once(&str_namespace, "<namespace>");
    if (!name) return nullptr;

    OwnObj binds;
    if (type == &QelCollectorNamespaceType) {
        binds = OwnObj::steal(PyDict_New());
        if (!binds) return nullptr;
    }
    QelNamespace *ns = ns_alloc(type, n);
    if (!ns) return nullptr;
    OwnObj owner = OwnObj::steal(reinterpret_cast<PyObject *>(ns));
    ns->core.name = Py_NewRef(name);
    ns->core.binds = binds.release();

    // A call copy is skipped as the stored parent so that namespaces made in
    // a call do not keep the call's namespace alive; closure cells are still
    // looked up from the given parent.
    PyObject *stored = parent;
    while (stored && QelNamespace_CheckFast(stored) && qel_ns_core(stored)->template_ns) {
        stored = qel_ns_core(stored)->parent;
    }
    ns->core.parent = Py_XNewRef(stored);

    ns->u.fast.fast_count = (uint32_t)n;
    ns->u.fast.fast_names = Py_XNewRef(spec->fast_names);
    qel_ns_copy_raw_bits(ns->core.fast_raw, ns->u.fast.fast_raw_more, spec->fast_raw,
                         spec->fast_raw_more, n);
    Py_ssize_t nl = spec->local_syms ? PyTuple_GET_SIZE(spec->local_syms) : 0;
    ns->u.fast.fast_locals = (uint32_t)nl;

    Py_ssize_t nc = spec->closure_syms ? PyTuple_GET_SIZE(spec->closure_syms) : 0;
    if (nc && ns_fill_closure(ns, nl, spec->closure_syms, parent, nullptr) < 0) return nullptr;
    if (spec->global_syms && PyTuple_GET_SIZE(spec->global_syms) > 0 &&
        ns_fill_globals(ns, nl + nc, spec->global_syms, parent, nullptr) < 0) {
        return nullptr;
    }
    return owner.release();
}

PyObject *QelNamespace_FromSpec(PyObject *nspec, PyObject *parent) {
    return ns_from_spec(&QelNamespaceType, nspec, parent);
}

PyObject *QelCollectorNamespace_New(PyObject *parent, PyObject *nspec) {
    return ns_from_spec(&QelCollectorNamespaceType, nspec, parent);
}

// A symbol sequence of the full path as a tuple of exact strs. NULL (not
// given) is an empty tuple; None fails the conversion like any non-sequence.
static PyObject *ns_full_syms(PyObject *seq) {
    if (!seq) return PyTuple_New(0);
    OwnObj t = OwnObj::steal(PySequence_Tuple(seq));
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t.get()); i++) {
        PyObject *s = PyTuple_GET_ITEM(t.get(), i);
        if (!PyUnicode_CheckExact(s)) {
            PyErr_Format(PyExc_TypeError, "Namespace symbol must be str, not %R", s);
            return nullptr;
        }
    }
    return t.release();
}

static PyObject *ns_new_full(PyTypeObject *type, PyObject *name, PyObject *parent,
                             PyObject *local_syms, PyObject *closure_syms,
                             PyObject *global_syms) {
    if (name == Py_None) name = nullptr;
    if (name && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Namespace name must be str, not %R", name);
        return nullptr;
    }
    if (!name && !(name = intern_once(&str_namespace, "<namespace>"))) return nullptr;
    if (ns_check_parent(&parent) < 0) return nullptr;
    OwnObj local = OwnObj::steal(ns_full_syms(local_syms));
    if (!local) return nullptr;
    OwnObj closure = OwnObj::steal(ns_full_syms(closure_syms));
    if (!closure) return nullptr;
    OwnObj global = OwnObj::steal(ns_full_syms(global_syms));
    if (!global) return nullptr;
    Py_ssize_t nl = PyTuple_GET_SIZE(local.get());
    Py_ssize_t nc = PyTuple_GET_SIZE(closure.get());
    Py_ssize_t ng = PyTuple_GET_SIZE(global.get());
    Py_ssize_t n = nl + nc + ng;
    if (n > (Py_ssize_t)UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many namespace symbols");
        return nullptr;
    }

    OwnObj binds = OwnObj::steal(PyDict_New());
    if (!binds) return nullptr;
    OwnObj names = OwnObj::steal(syms_joined(local.get(), closure.get(), global.get()));
    if (!names) return nullptr;

    QelNamespace *ns = ns_alloc(type, n);
    if (!ns) return nullptr;
    OwnObj owner = OwnObj::steal(reinterpret_cast<PyObject *>(ns));
    ns->core.name = Py_NewRef(name);
    ns->core.parent = Py_XNewRef(parent);
    ns->core.binds = Py_NewRef(binds.get());
    ns->u.fast.fast_count = (uint32_t)n;
    ns->u.fast.fast_locals = (uint32_t)nl;
    ns->u.fast.fast_names = names.release();
    for (Py_ssize_t i = 0; i < nl; i++) qel_ns_set_raw(ns, i, 1);
    if (ns_fill_closure(ns, nl, closure.get(), parent, binds.get()) < 0) return nullptr;
    if (ns_fill_globals(ns, nl + nc, global.get(), parent, binds.get()) < 0) return nullptr;
    return owner.release();
}

PyObject *QelNamespace_NewFull(PyObject *name, PyObject *parent, PyObject *local_syms,
                               PyObject *closure_syms, PyObject *global_syms) {
    return ns_new_full(&QelNamespaceType, name, parent, local_syms, closure_syms, global_syms);
}

PyObject *QelCollectorNamespace_NewFull(PyObject *name, PyObject *parent, PyObject *local_syms,
                                        PyObject *closure_syms, PyObject *global_syms) {
    return ns_new_full(&QelCollectorNamespaceType, name, parent, local_syms, closure_syms,
                       global_syms);
}

PyObject *QelNamespace_New(PyObject *parent, PyObject *nspec) {
    if (ns_check_spec(nspec) < 0) return nullptr;
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(nspec);
    return ns_new_full(&QelNamespaceType, spec->ns_name, parent, spec->local_syms,
                       spec->closure_syms, spec->global_syms);
}

// Namespace(name=None, parent=None, local_syms, closure_syms, global_syms),
// all positional; the result is tracked.
static PyObject *ns_tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "Namespace takes no named arguments");
        return nullptr;
    }
    PyObject *name = nullptr, *parent = nullptr, *local = nullptr, *closure = nullptr,
             *global = nullptr;
    if (!PyArg_UnpackTuple(args, type->tp_name, 0, 5, &name, &parent, &local, &closure, &global)) {
        return nullptr;
    }
    PyObject *ns = ns_new_full(type, name, parent, local, closure, global);
    if (ns) PyObject_GC_Track(ns);
    return ns;
}

PyObject *QelNamespace_Copy(PyObject *self) {
    if (!self || !QelNamespace_CheckFast(self)) {
        PyErr_Format(PyExc_TypeError,
                     "QelNamespace_Copy requires Namespace or CollectorNamespace, not %R",
                     self ? self : Py_None);
        return nullptr;
    }
    QelNamespace *src = qel_ns_cast(self);
    Py_ssize_t n = src->u.fast.fast_count;
    QelNamespace *ns = ns_alloc(&QelNamespaceType, n);
    if (!ns) return nullptr;
    ns->core.template_ns = Py_NewRef(self);
    ns->core.name = src->core.name;
    ns->core.parent = src->core.parent;
    ns->u.fast.fast_names = src->u.fast.fast_names;
    ns->u.fast.fast_count = src->u.fast.fast_count;
    ns->u.fast.fast_locals = src->u.fast.fast_locals;
    qel_ns_copy_raw_bits(ns->core.fast_raw, ns->u.fast.fast_raw_more, src->core.fast_raw,
                         src->u.fast.fast_raw_more, n);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!qel_ns_is_raw(src, i)) ns->fast[i] = Py_XNewRef(src->fast[i]);
    }
    return reinterpret_cast<PyObject *>(ns);
}

// ---------------------------------------------------------------------------
// Types

PyTypeObject QelNamespaceType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Namespace",
    .tp_basicsize = (Py_ssize_t)QEL_NS_FAST_OFFSET,
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = ns_dealloc,
    .tp_as_sequence = &ns_as_sequence,
    .tp_as_mapping = &ns_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Namespace(name=None, parent=None, local_syms=(), closure_syms=(), global_syms=())\n"
              "The bindings of one scope: fast slots by index, other names by cell.",
    .tp_traverse = ns_traverse,
    .tp_clear = ns_tp_clear,
    .tp_iter = ns_iter,
    .tp_methods = ns_methods,
    .tp_getset = ns_getset,
    .tp_new = ns_tp_new,
    .tp_free = PyObject_GC_Del,
    .tp_is_gc = ns_is_gc,
};

PyTypeObject QelCollectorNamespaceType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "CollectorNamespace",
    .tp_basicsize = (Py_ssize_t)QEL_NS_FAST_OFFSET,
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = ns_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "CollectorNamespace(name=None, parent=None, local_syms=(), closure_syms=(), "
              "global_syms=())\nA namespace that creates a binding for any name stored in it.",
    .tp_traverse = ns_traverse,
    .tp_clear = ns_tp_clear,
    .tp_iter = ns_iter,
    .tp_base = &QelNamespaceType,
    .tp_new = ns_tp_new,
    .tp_free = PyObject_GC_Del,
    .tp_is_gc = ns_is_gc,
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_namespace_init(PyObject *module) {
    if (PyType_Ready(&QelNamespaceType) < 0) return -1;
    if (PyType_Ready(&QelNamespaceSpecType) < 0) return -1;
    if (PyType_Ready(&QelCollectorNamespaceType) < 0) return -1;
    if (ns_init_module_types(module) < 0) return -1;
    if (ns_init_views(module) < 0) return -1;
    if (!intern_once(&str_namespace, "<namespace>")) return -1;
    if (!intern_once(&str_class, "__class__")) return -1;
    QelNamespace *empty = &qel_ns_empty_object;
    if (!empty->core.name) empty->core.name = Py_NewRef(str_namespace);
    if (!empty->core.binds && !(empty->core.binds = PyDict_New())) return -1;
    if (!empty->u.fast.fast_names && !(empty->u.fast.fast_names = PyTuple_New(0))) return -1;
    if (!intern_once(&str_module, "<module>")) return -1;
    if (!mirrored_names) {
        static const char *const names[] = {"__name__", "__package__", "__spec__",
                                            "__file__", "__loader__", "__doc__"};
        OwnObj tuple = OwnObj::steal(PyTuple_New(6));
        if (!tuple) return -1;
        for (Py_ssize_t i = 0; i < 6; i++) {
            PyObject *s = PyUnicode_InternFromString(names[i]);
            if (!s) return -1;
            PyTuple_SET_ITEM(tuple.get(), i, s);
        }
        mirrored_names = tuple.release();
    }
    if (qel_module_add_type(module, &QelNamespaceType) < 0) return -1;
    if (qel_module_add_type(module, &QelNamespaceSpecType) < 0) return -1;
    if (qel_module_add_type(module, &QelCollectorNamespaceType) < 0) return -1;
    if (qel_module_add_type(module, &QelModuleNamespaceType) < 0) return -1;
    if (qel_module_add_type(module, &QelModuleType) < 0) return -1;
    if (qel_module_add_type(module, &QelNamespaceRefsType) < 0) return -1;
    if (PyModule_AddIntConstant(module, "NAMESPACE_FAST_SLOT_MAX", QEL_NAMESPACE_FAST_SLOT_MAX) < 0) {
        return -1;
    }
    return 0;
}

int qelvani_namespace_clear(PyObject *module) {
    while (ns_freelist) {
        QelNamespace *ns = ns_freelist;
        ns_freelist = reinterpret_cast<QelNamespace *>(ns->core.parent);
        ns->core.parent = nullptr;
        PyObject_GC_Del(ns);
    }
    ns_freecount = 0;
    QelNamespace *empty = &qel_ns_empty_object;
    Py_CLEAR(empty->core.name);
    Py_CLEAR(empty->core.binds);
    Py_CLEAR(empty->u.fast.fast_names);
    Py_CLEAR(str_namespace);
    Py_CLEAR(str_class);
    Py_CLEAR(str_module);
    Py_CLEAR(mirrored_names);
    return 0;
}
