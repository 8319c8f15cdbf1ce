// Formal parameters and argument binding: the FormalsSpec and Formals types,
// the derivation of a call namespace's NamespaceSpec and the binder.
//
// The binder reads positional arguments straight from the caller's vector
// (a tuple's item array or a vector call's arguments) and keyword arguments
// through a keyword source on its own stack, so a call with up to 8 keywords
// binds without allocating.
#include "formals.h"

#include <cstdarg>
#include <cstring>

#include "atom.h"
#include "owned.h"

using qel::OwnObj;

static QelFormalsSpec *as_spec(PyObject *o) { return reinterpret_cast<QelFormalsSpec *>(o); }
static QelFormals *as_formals(PyObject *o) { return reinterpret_cast<QelFormals *>(o); }

// ---------------------------------------------------------------------------
// Construction

// A group argument as stored: NULL for None, NULL or an empty sequence, else
// a tuple of its items. 0 with *out set (new reference or NULL), or -1.
static int group_arg(PyObject *arg, const char *what, PyObject **out) {
    *out = nullptr;
    if (!arg || arg == Py_None) return 0;
    if (!PySequence_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence, not %R", what, arg);
        return -1;
    }
    PyObject *t = PySequence_Tuple(arg);
    if (!t) return -1;
    if (PyTuple_GET_SIZE(t) == 0) {
        Py_DECREF(t);
        return 0;
    }
    *out = t;
    return 0;
}

// A star or starstar argument as stored: NULL for None, else the str.
static int star_arg(PyObject *arg, const char *what, PyObject **out) {
    *out = nullptr;
    if (!arg || arg == Py_None) return 0;
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s formal must be None or str, not: %R", what, arg);
        return -1;
    }
    *out = Py_NewRef(arg);
    return 0;
}

// The fields of either type, converted and checked in the constructors'
// order. has_defaults says whether the defaults argument is looked at (only
// Formals has one).
struct FormalsFields {
    OwnObj pos, pos_only, kwd, kwd_only, star, starstar, defaults, by_refs;
};

static int formals_fields(FormalsFields *f, PyObject *pos, PyObject *pos_only, PyObject *kwd,
                          PyObject *kwd_only, PyObject *star, PyObject *starstar,
                          bool has_defaults, PyObject *defaults, PyObject *by_refs) {
    PyObject *o;
    if (group_arg(pos, "pos", &o) < 0) return -1;
    f->pos = OwnObj::steal(o);
    if (group_arg(pos_only, "pos_only", &o) < 0) return -1;
    f->pos_only = OwnObj::steal(o);
    if (group_arg(kwd, "kwd", &o) < 0) return -1;
    f->kwd = OwnObj::steal(o);
    if (group_arg(kwd_only, "kwd_only", &o) < 0) return -1;
    f->kwd_only = OwnObj::steal(o);
    if (star_arg(star, "star", &o) < 0) return -1;
    f->star = OwnObj::steal(o);
    if (star_arg(starstar, "starstar", &o) < 0) return -1;
    f->starstar = OwnObj::steal(o);
    if (has_defaults && defaults && defaults != Py_None) {
        if (!PyDict_Check(defaults)) {
            PyErr_Format(PyExc_TypeError, "defaults must be None or a dict, not: %R", defaults);
            return -1;
        }
        // A private copy: later changes to the caller's dict do not reach it.
        f->defaults = OwnObj::steal(PyDict_Copy(defaults));
        if (!f->defaults) return -1;
    }
    if (group_arg(by_refs, "by_refs", &o) < 0) return -1;
    f->by_refs = OwnObj::steal(o);
    return 0;
}

// Moves checked fields into a new object of the type (FormalsSpec, Formals or
// a subtype of Formals), which is tracked once filled.
static PyObject *formals_alloc(PyTypeObject *type, FormalsFields *f) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Both layouts agree up to starstar; by_refs sits after defaults in Formals.
    QelFormalsSpec *s = as_spec(self);
    s->pos = f->pos.release();
    s->pos_only = f->pos_only.release();
    s->kwd = f->kwd.release();
    s->kwd_only = f->kwd_only.release();
    s->star = f->star.release();
    s->starstar = f->starstar.release();
    if (PyType_IsSubtype(type, &QelFormalsType)) {
        as_formals(self)->defaults = f->defaults.release();
        as_formals(self)->by_refs = f->by_refs.release();
    } else {
        s->by_refs = f->by_refs.release();
    }
    return self;
}

PyObject *QelFormalsSpec_New(PyObject *pos, PyObject *pos_only, PyObject *kwd, PyObject *kwd_only,
                             PyObject *star, PyObject *starstar, PyObject *by_refs) {
    FormalsFields f;
    if (formals_fields(&f, pos, pos_only, kwd, kwd_only, star, starstar, false, nullptr, by_refs) < 0) {
        return nullptr;
    }
    return formals_alloc(&QelFormalsSpecType, &f);
}

PyObject *QelFormals_NewFull(PyObject *pos, PyObject *pos_only, PyObject *kwd, PyObject *kwd_only,
                             PyObject *star, PyObject *starstar, PyObject *defaults,
                             PyObject *by_refs) {
    FormalsFields f;
    if (formals_fields(&f, pos, pos_only, kwd, kwd_only, star, starstar, true, defaults, by_refs) < 0) {
        return nullptr;
    }
    return formals_alloc(&QelFormalsType, &f);
}

// A FormalsSpec's groups are already tuples (or NULL), so only the defaults are
// checked and copied.
PyObject *QelFormals_New(PyObject *formals_spec, PyObject *defaults) {
    if (!formals_spec || !QelFormalsSpec_CheckExact(formals_spec)) {
        PyErr_Format(PyExc_TypeError, "expected FormalsSpec, got %R",
                     formals_spec ? formals_spec : Py_None);
        return nullptr;
    }
    QelFormalsSpec *s = as_spec(formals_spec);
    return QelFormals_NewFull(s->pos, s->pos_only, s->kwd, s->kwd_only, s->star, s->starstar,
                              defaults, s->by_refs);
}

// Dead Formals of exactly the Formals type kept for reuse, linked through
// `pos`: every function made with defaults holds one of its own. Their
// fields are all cleared; they are untracked.
#ifndef Py_TRACE_REFS
static constexpr int QEL_FORMALS_FREELIST_MAX = 64;
#else
static constexpr int QEL_FORMALS_FREELIST_MAX = 0;
#endif
static QelFormals *formals_freelist = nullptr;
static int formals_freecount = 0;

// The groups of a FormalsSpec are stored tuples (or NULL) already, so they
// are shared, not converted again. A dict the caller made for this call
// alone is taken over, since no one else can change it afterwards; any
// other dict is copied as QelFormals_New copies it.
PyObject *qel_formals_from_spec(PyObject *formals_spec, PyObject *defaults, bool fresh_defaults) {
    QelFormalsSpec *s = as_spec(formals_spec);
    OwnObj dflt;
    if (defaults && defaults != Py_None) {
        if (!PyDict_Check(defaults)) {
            PyErr_Format(PyExc_TypeError, "defaults must be None or a dict, not: %R", defaults);
            return nullptr;
        }
        if (fresh_defaults && PyDict_CheckExact(defaults) && Py_REFCNT(defaults) == 1) {
            dflt = OwnObj::borrow(defaults);
        } else {
            dflt = OwnObj::steal(PyDict_Copy(defaults));
            if (!dflt) return nullptr;
        }
    }
    QelFormals *f = formals_freelist;
    if (f) {
        formals_freelist = reinterpret_cast<QelFormals *>(f->pos);
        formals_freecount--;
        _Py_NewReference(reinterpret_cast<PyObject *>(f));
    } else {
        f = PyObject_GC_New(QelFormals, &QelFormalsType);
        if (!f) return nullptr;
    }
    f->pos = Py_XNewRef(s->pos);
    f->pos_only = Py_XNewRef(s->pos_only);
    f->kwd = Py_XNewRef(s->kwd);
    f->kwd_only = Py_XNewRef(s->kwd_only);
    f->star = Py_XNewRef(s->star);
    f->starstar = Py_XNewRef(s->starstar);
    f->defaults = dflt.release();
    f->by_refs = Py_XNewRef(s->by_refs);
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject *>(f);
}

// ---------------------------------------------------------------------------
// Call namespace layout

// Whether the list holds name, searched from the end, identity first, then
// ==: 1 found, 0 not, -1 on error. The list is the caller's own, so host
// code run by a comparison cannot change it.
static int list_holds(PyObject *list, PyObject *name) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = n - 1; i >= 0; i--) {
        if (PyList_GET_ITEM(list, i) == name) return 1;
    }
    for (Py_ssize_t i = n - 1; i >= 0; i--) {
        int eq = PyObject_RichCompareBool(PyList_GET_ITEM(list, i), name, Py_EQ);
        if (eq != 0) return eq;
    }
    return 0;
}

// Appends every item of a group tuple (NULL: none) to the list.
static int list_add_group(PyObject *list, PyObject *group) {
    for (Py_ssize_t i = 0; i < qel_formals_len(group); i++) {
        if (PyList_Append(list, PyTuple_GET_ITEM(group, i)) < 0) return -1;
    }
    return 0;
}

// The call namespace's NamespaceSpec: the formals in slot order, then the
// base NamespaceSpec's locals that are not formals; the base's name, closure
// and global symbols.
static PyObject *formals_nspec_impl(QelFormalsSpec *f, PyObject *base) {
    Py_ssize_t slots = qel_formals_len(f->pos) + qel_formals_len(f->pos_only) +
                       qel_formals_len(f->kwd) + (f->star ? 1 : 0) +
                       qel_formals_len(f->kwd_only) + (f->starstar ? 1 : 0);
    if (slots == 0) {
        if (base) return Py_NewRef(base);
        return QelNamespaceSpec_New(nullptr, nullptr, nullptr, nullptr);
    }
    OwnObj list = OwnObj::steal(PyList_New(0));
    if (!list) return nullptr;
    if (list_add_group(list.get(), f->pos) < 0 || list_add_group(list.get(), f->pos_only) < 0 ||
        list_add_group(list.get(), f->kwd) < 0) {
        return nullptr;
    }
    if (f->star && PyList_Append(list.get(), f->star) < 0) return nullptr;
    if (list_add_group(list.get(), f->kwd_only) < 0) return nullptr;
    if (f->starstar && PyList_Append(list.get(), f->starstar) < 0) return nullptr;
    if (!base) return QelNamespaceSpec_New(nullptr, list.get(), nullptr, nullptr);

    // The base NamespaceSpec's tuples are immutable and the caller holds it.
    PyObject *locals = QelNamespaceSpec_LocalSyms(base);
    Py_ssize_t nlocals = locals ? PyTuple_GET_SIZE(locals) : 0;
    for (Py_ssize_t i = 0; i < nlocals; i++) {
        PyObject *sym = PyTuple_GET_ITEM(locals, i);
        int held = list_holds(list.get(), sym);
        if (held < 0) return nullptr;
        if (!held && PyList_Append(list.get(), sym) < 0) return nullptr;
    }
    return QelNamespaceSpec_New(QelNamespaceSpec_Name(base), list.get(),
                                QelNamespaceSpec_ClosureSyms(base),
                                QelNamespaceSpec_GlobalSyms(base));
}

// Atoms have no comparison of their own: they compare by identity.
bool qel_name_compares_purely(PyObject *name) {
    return PyUnicode_CheckExact(name) || QelSymbol_CheckExact(name) ||
           Py_IS_TYPE(name, &QelKeywordType) || QelGensym_CheckExact(name);
}

static bool group_compares_purely(PyObject *group) {
    for (Py_ssize_t i = 0; i < qel_formals_len(group); i++) {
        if (!qel_name_compares_purely(PyTuple_GET_ITEM(group, i))) return false;
    }
    return true;
}

bool qel_formals_nspec_is_pure(PyObject *formals_spec, PyObject *base_nspec) {
    QelFormalsSpec *f = as_spec(formals_spec);
    if (!group_compares_purely(f->pos) || !group_compares_purely(f->pos_only) ||
        !group_compares_purely(f->kwd) || !group_compares_purely(f->kwd_only) ||
        (f->star && !qel_name_compares_purely(f->star)) ||
        (f->starstar && !qel_name_compares_purely(f->starstar))) {
        return false;
    }
    return !base_nspec || group_compares_purely(QelNamespaceSpec_LocalSyms(base_nspec));
}

// base_nspec NULL or None for none, else exactly a NamespaceSpec; NULL with
// the TypeError otherwise (*ok cleared).
static PyObject *nspec_base_arg(PyObject *base_nspec, bool *ok) {
    *ok = true;
    if (!base_nspec || base_nspec == Py_None) return nullptr;
    if (!QelNamespaceSpec_CheckExact(base_nspec)) {
        PyErr_Format(PyExc_TypeError, "NamespaceSpec required, got %R", base_nspec);
        *ok = false;
        return nullptr;
    }
    return base_nspec;
}

PyObject *QelFormalsSpec_NamespaceSpec(PyObject *formals_spec, PyObject *base_nspec) {
    if (!formals_spec || !QelFormalsSpec_CheckExact(formals_spec)) {
        PyErr_Format(PyExc_TypeError, "FormalsSpec required, got %R",
                     formals_spec ? formals_spec : Py_None);
        return nullptr;
    }
    bool ok;
    PyObject *base = nspec_base_arg(base_nspec, &ok);
    if (!ok) return nullptr;
    return formals_nspec_impl(as_spec(formals_spec), base);
}

PyObject *QelFormals_NamespaceSpec(PyObject *formals, PyObject *base_nspec) {
    if (!formals || !QelFormals_CheckExact(formals)) {
        PyErr_Format(PyExc_TypeError, "Formals required, got %R", formals ? formals : Py_None);
        return nullptr;
    }
    bool ok;
    PyObject *base = nspec_base_arg(base_nspec, &ok);
    if (!ok) return nullptr;
    // The groups sit at the same offsets in both layouts.
    return formals_nspec_impl(reinterpret_cast<QelFormalsSpec *>(formals), base);
}

// ---------------------------------------------------------------------------
// Keyword sources

inline constexpr Py_ssize_t KW_INLINE = 8;

// The keyword arguments of one binding. From a dict the source holds its own
// references to names and values, because comparisons and stores during the
// binding may run host code that changes or empties the dict; from a vector
// call they are borrowed from the caller's name tuple and argument vector.
struct KwSource {
    PyObject **names;
    PyObject **values;
    uint8_t *used;
    Py_ssize_t count;
    Py_ssize_t remaining;
    void *heap;
    bool held;
    PyObject *inline_names[KW_INLINE];
    PyObject *inline_values[KW_INLINE];
    uint8_t inline_used[KW_INLINE];
};

static void kw_init_empty(KwSource *kw) {
    kw->names = kw->inline_names;
    kw->values = kw->inline_values;
    kw->used = kw->inline_used;
    kw->count = 0;
    kw->remaining = 0;
    kw->heap = nullptr;
    kw->held = false;
}

// Fills the source from a dict (NULL: no keywords) in its iteration order:
// inline up to 8 entries, else one heap block of names, values and flags.
static int kw_init_dict(KwSource *kw, PyObject *dict) {
    kw_init_empty(kw);
    Py_ssize_t n = dict ? PyDict_GET_SIZE(dict) : 0;
    if (n == 0) return 0;
    if (n > KW_INLINE) {
        size_t pointers = static_cast<size_t>(n) * 2 * sizeof(PyObject *);
        kw->heap = PyMem_Malloc(pointers + static_cast<size_t>(n));
        if (!kw->heap) {
            PyErr_NoMemory();
            return -1;
        }
        kw->names = static_cast<PyObject **>(kw->heap);
        kw->values = kw->names + n;
        kw->used = reinterpret_cast<uint8_t *>(kw->values + n);
    }
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    // No host code runs while the dict is walked, so it yields exactly n items.
    while (i < n && PyDict_Next(dict, &pos, &key, &value)) {
        kw->names[i] = Py_NewRef(key);
        kw->values[i] = Py_NewRef(value);
        i++;
    }
    kw->count = i;
    kw->remaining = i;
    kw->held = true;
    std::memset(kw->used, 0, static_cast<size_t>(i));
    return 0;
}

// Fills the source from a vector call's keyword names; the values follow the
// positionals. Only the flags need room: inline up to 8, else a zeroed block.
static int kw_init_vector(KwSource *kw, PyObject *kwnames, PyObject *const *values) {
    kw_init_empty(kw);
    Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n == 0) return 0;
    if (n > KW_INLINE) {
        kw->heap = PyMem_Calloc(static_cast<size_t>(n), 1);
        if (!kw->heap) {
            PyErr_NoMemory();
            return -1;
        }
        kw->used = static_cast<uint8_t *>(kw->heap);
    } else {
        std::memset(kw->used, 0, static_cast<size_t>(n));
    }
    kw->names = &PyTuple_GET_ITEM(kwnames, 0);
    kw->values = const_cast<PyObject **>(values);
    kw->count = n;
    kw->remaining = n;
    return 0;
}

static void kw_release(KwSource *kw) {
    if (kw->held) {
        for (Py_ssize_t i = 0; i < kw->count; i++) {
            Py_DECREF(kw->names[i]);
            Py_DECREF(kw->values[i]);
        }
    }
    PyMem_Free(kw->heap);
    kw->heap = nullptr;
    kw->count = 0;
}

// Among the keywords not yet used, the first whose name is the formal's name
// or equal to it: its index, -1 when none, -2 on a comparison error.
static Py_ssize_t kw_find(KwSource *kw, PyObject *name) {
    if (kw->remaining == 0) return -1;
    for (Py_ssize_t i = 0; i < kw->count; i++) {
        if (!kw->used[i] && kw->names[i] == name) return i;
    }
    // Two distinct interned strings are never equal: only other names need
    // the comparison.
    const bool name_interned = PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name);
    for (Py_ssize_t i = 0; i < kw->count; i++) {
        if (kw->used[i]) continue;
        PyObject *other = kw->names[i];
        if (name_interned && PyUnicode_CheckExact(other) && PyUnicode_CHECK_INTERNED(other))
            continue;
        int eq = PyObject_RichCompareBool(other, name, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

static void kw_mark(KwSource *kw, Py_ssize_t i) {
    kw->used[i] = 1;
    kw->remaining--;
}

// A new dict of the unused keywords, in their order.
static PyObject *kw_unused_dict(KwSource *kw) {
    OwnObj d = OwnObj::steal(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < kw->count; i++) {
        if (kw->used[i]) continue;
        if (PyDict_SetItem(d.get(), kw->names[i], kw->values[i]) < 0) return nullptr;
    }
    return d.release();
}

// ---------------------------------------------------------------------------
// Binding

// Raises the binder's TypeError: "<name>() <message>" when the namespace has
// a name, the message alone otherwise. Always -1.
[[gnu::cold]] static int formals_type_error(PyObject *ns, const char *format, ...) {
    va_list va;
    va_start(va, format);
    OwnObj msg = OwnObj::steal(PyUnicode_FromFormatV(format, va));
    va_end(va);
    if (!msg) return -1;
    PyObject *name = ns && QelNamespace_CheckAny(ns) ? qel_ns_core(ns)->name : nullptr;
    if (name && name != Py_None) {
        PyErr_Format(PyExc_TypeError, "%S() %U", name, msg.get());
    } else {
        PyErr_SetObject(PyExc_TypeError, msg.get());
    }
    return -1;
}

// One binding: the namespace, the mode and the formals' defaults.
struct Binder {
    QelFormals *f;
    PyObject *ns;
    bool fast;
};

// Stores a value (borrowed) for a formal: by slot in fast mode, by name in
// name mode.
static inline int bind_store(Binder *b, Py_ssize_t slot, PyObject *name, PyObject *value) {
    if (b->fast) return QelNamespace_FastStore(b->ns, slot, value);
    return QelNamespace_Store(b->ns, name, value);
}

// 1 when the formal is bound by reference, 0 when not, -1 on error.
static inline int is_by_ref(Binder *b, PyObject *name) {
    if (!b->f->by_refs) return 0;
    return PySequence_Contains(b->f->by_refs, name);
}

// A by-ref formal given a value by position or keyword: the value must be a
// Ref, which is bound; an empty Ref then takes the formal's default.
static int bind_supplied_by_ref(Binder *b, PyObject *name, PyObject *value) {
    if (!QelRef_Check(value)) {
        return formals_type_error(b->ns, "by-ref formal %S requires a Ref, not %R", name, value);
    }
    if (QelNamespace_Bind(b->ns, name, value) < 0) return -1;
    PyObject *defaults = b->f->defaults;
    if (!defaults) return 0;
    int empty = QelRef_IsEmpty(value);
    if (empty <= 0) return empty;
    PyObject *dflt;
    int found = PyDict_GetItemRef(defaults, name, &dflt);
    if (found <= 0) return found;
    int rc = QelRef_Store(value, dflt);
    Py_DECREF(dflt);
    return rc;
}

// Raises "got multiple values for argument" when an unused keyword names one
// of the first n formals of the group. 0 or -1.
static int check_double(Binder *b, KwSource *kw, PyObject *group, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(group, i);
        Py_ssize_t hit = kw_find(kw, name);
        if (hit == -2) return -1;
        if (hit >= 0) return formals_type_error(b->ns, "got multiple values for argument %S", name);
    }
    return 0;
}

// Binds the kwd formals from `first` on (or all kwd_only formals) by keyword
// or default, starting at slot `slot`.
static int bind_by_keyword_or_default(Binder *b, KwSource *kw, PyObject *group, Py_ssize_t first,
                                      Py_ssize_t slot, const char *missing) {
    PyObject *defaults = b->f->defaults;
    for (Py_ssize_t k = first; k < qel_formals_len(group); k++, slot++) {
        PyObject *name = PyTuple_GET_ITEM(group, k);
        int by_ref = is_by_ref(b, name);
        if (by_ref < 0) return -1;
        Py_ssize_t hit = kw_find(kw, name);
        if (hit == -2) return -1;
        if (hit >= 0) {
            kw_mark(kw, hit);
            PyObject *value = kw->values[hit];
            int rc = by_ref ? bind_supplied_by_ref(b, name, value) : bind_store(b, slot, name, value);
            if (rc < 0) return -1;
            continue;
        }
        PyObject *dflt = nullptr;
        if (defaults && PyDict_GetItemRef(defaults, name, &dflt) < 0) return -1;
        if (!dflt) return formals_type_error(b->ns, missing, name);
        OwnObj held = OwnObj::steal(dflt);
        if (by_ref) {
            OwnObj ref = OwnObj::steal(QelSymbolicRef_New(name, dflt));
            if (!ref || QelNamespace_Bind(b->ns, name, ref.get()) < 0) return -1;
        } else if (bind_store(b, slot, name, dflt) < 0) {
            return -1;
        }
    }
    return 0;
}

// A new tuple of new references to the n values.
static PyObject *tuple_from_array(PyObject *const *items, Py_ssize_t n) {
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i]));
    return t;
}

// Binds positionals argv[0..nargs) and the keyword source into ns.
static int formals_bind(QelFormals *f, PyObject *ns, PyObject *const *argv, Py_ssize_t nargs,
                        KwSource *kw, bool fast) {
    if (!fast && !QelNamespace_CheckAny(ns)) {
        PyErr_Format(PyExc_TypeError, "namespace must be a Namespace instance, not %R", ns);
        return -1;
    }
    Binder binder = {f, ns, fast};
    Binder *b = &binder;
    const Py_ssize_t P = qel_formals_len(f->pos), PO = qel_formals_len(f->pos_only);
    const Py_ssize_t K = qel_formals_len(f->kwd), KO = qel_formals_len(f->kwd_only);
    const Py_ssize_t S = P + PO + K;
    const Py_ssize_t kwd_only_slot = S + (f->star ? 1 : 0);

    // pos by position.
    const Py_ssize_t npos = nargs < P ? nargs : P;
    for (Py_ssize_t i = 0; i < npos; i++) {
        PyObject *name = PyTuple_GET_ITEM(f->pos, i);
        int by_ref = is_by_ref(b, name);
        if (by_ref < 0) return -1;
        if (!by_ref) {
            if (bind_store(b, i, name, argv[i]) < 0) return -1;
            continue;
        }
        if (!QelRef_Check(argv[i])) {
            return formals_type_error(ns, "by-ref formal %S requires a Ref, not %R", name, argv[i]);
        }
        if (QelNamespace_Bind(ns, name, argv[i]) < 0) return -1;
    }
    Py_ssize_t c = npos;

    // pos_only by position; never by reference.
    Py_ssize_t j = 0;
    for (; j < PO && c < nargs; j++, c++) {
        if (bind_store(b, P + j, PyTuple_GET_ITEM(f->pos_only, j), argv[c]) < 0) return -1;
    }

    // kwd by position.
    Py_ssize_t kf = 0;
    for (; kf < K && c < nargs; kf++, c++) {
        PyObject *name = PyTuple_GET_ITEM(f->kwd, kf);
        int by_ref = is_by_ref(b, name);
        if (by_ref < 0) return -1;
        int rc = by_ref ? bind_supplied_by_ref(b, name, argv[c])
                        : bind_store(b, P + PO + kf, name, argv[c]);
        if (rc < 0) return -1;
    }

    // Surplus positionals.
    if (f->star) {
        OwnObj rest = OwnObj::steal(tuple_from_array(argv + c, nargs - c));
        if (!rest || bind_store(b, S, f->star, rest.get()) < 0) return -1;
        c = nargs;
    } else if (c < nargs) {
        return formals_type_error(ns, "too many positional arguments");
    }

    if (j < PO) {
        return formals_type_error(ns, "missing positional-only argument: %S",
                                  PyTuple_GET_ITEM(f->pos_only, j));
    }

    // Without keywords, what is missing is known now.
    if (kw->count == 0) {
        if (npos < P) {
            return formals_type_error(ns, "missing positional argument: %S",
                                      PyTuple_GET_ITEM(f->pos, npos));
        }
        bool has_defaults = f->defaults && PyDict_GET_SIZE(f->defaults) > 0;
        if (!has_defaults) {
            if (kf < K) {
                return formals_type_error(ns, "missing keyword argument: %S",
                                          PyTuple_GET_ITEM(f->kwd, kf));
            }
            if (KO > 0) {
                return formals_type_error(ns, "missing keyword-only argument: %S",
                                          PyTuple_GET_ITEM(f->kwd_only, 0));
            }
        }
    }

    if (kw->remaining > 0) {
        if (check_double(b, kw, f->pos, npos) < 0 || check_double(b, kw, f->kwd, kf) < 0) {
            return -1;
        }
    }

    // pos by keyword. A by-ref formal binds the value as it is; the
    // namespace rejects a value that is not a Ref.
    for (Py_ssize_t i = npos; i < P; i++) {
        PyObject *name = PyTuple_GET_ITEM(f->pos, i);
        Py_ssize_t hit = kw_find(kw, name);
        if (hit == -2) return -1;
        if (hit < 0) return formals_type_error(ns, "missing positional argument %S", name);
        kw_mark(kw, hit);
        int by_ref = is_by_ref(b, name);
        if (by_ref < 0) return -1;
        PyObject *value = kw->values[hit];
        int rc = by_ref ? QelNamespace_Bind(ns, name, value) : bind_store(b, i, name, value);
        if (rc < 0) return -1;
    }

    // kwd and kwd_only by keyword or default.
    if (bind_by_keyword_or_default(b, kw, f->kwd, kf, P + PO + kf, "missing keyword argument %S") < 0 ||
        bind_by_keyword_or_default(b, kw, f->kwd_only, 0, kwd_only_slot,
                                   "missing keyword-only argument %S") < 0) {
        return -1;
    }

    // Surplus keywords.
    if (f->starstar || kw->remaining > 0) {
        OwnObj rest = OwnObj::steal(kw_unused_dict(kw));
        if (!rest) return -1;
        if (!f->starstar) return formals_type_error(ns, "unexpected keyword arguments %R", rest.get());
        if (bind_store(b, kwd_only_slot + KO, f->starstar, rest.get()) < 0) return -1;
    }
    return 0;
}

// The checks shared by the tuple-and-dict entry points.
static int apply_args_check(PyObject *formals, PyObject *args, PyObject *kwargs) {
    if (!formals || !QelFormals_Check(formals)) {
        PyErr_Format(PyExc_TypeError, "Formals required, got %R", formals ? formals : Py_None);
        return -1;
    }
    if (!args || !PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "args must be a tuple, not %R", args ? args : Py_None);
        return -1;
    }
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "kwds must be a dict, not %R", kwargs);
        return -1;
    }
    return 0;
}

static int formals_apply_tuple(PyObject *formals, PyObject *ns, PyObject *args, PyObject *kwargs,
                               bool fast) {
    if (apply_args_check(formals, args, kwargs) < 0) return -1;
    KwSource kw;
    if (kw_init_dict(&kw, kwargs) < 0) return -1;
    int rc = formals_bind(as_formals(formals), ns, &PyTuple_GET_ITEM(args, 0),
                          PyTuple_GET_SIZE(args), &kw, fast);
    kw_release(&kw);
    return rc;
}

int QelFormals_Apply(PyObject *formals, PyObject *ns, PyObject *args, PyObject *kwargs) {
    return formals_apply_tuple(formals, ns, args, kwargs, false);
}

int QelFormals_ApplyFast(PyObject *formals, PyObject *ns, PyObject *args, PyObject *kwargs) {
    return formals_apply_tuple(formals, ns, args, kwargs, true);
}

int QelFormals_VectorApplyFast(PyObject *formals, PyObject *ns, PyObject *const *args,
                               size_t nargsf, PyObject *kwnames) {
    if (!formals || !QelFormals_Check(formals)) {
        PyErr_Format(PyExc_TypeError, "Formals required, got %R", formals ? formals : Py_None);
        return -1;
    }
    if (kwnames && !PyTuple_Check(kwnames)) {
        PyErr_Format(PyExc_TypeError, "kwnames must be a tuple, not %R", kwnames);
        return -1;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    KwSource kw;
    if (kw_init_vector(&kw, kwnames, args + nargs) < 0) return -1;
    int rc = formals_bind(as_formals(formals), ns, args, nargs, &kw, true);
    kw_release(&kw);
    return rc;
}

int qel_formals_steal_underrun(QelSegment *segment, size_t requested) {
    PyErr_Format(PyExc_RuntimeError, "formals steal underrun. requested: %zu, available: %zu",
                 requested, segment ? segment->len : static_cast<size_t>(0));
    return -1;
}

// ---------------------------------------------------------------------------
// Python surface

// Both types: members read as None where a field is NULL.
static PyObject *field_or_none(PyObject *v) { return Py_NewRef(v ? v : Py_None); }

// The groups up to starstar sit at the same offsets in both layouts (see the
// header), so one getter serves both types; by_refs does not.
#define QEL_FORMALS_GETTER(field)                             \
    static PyObject *fs_get_##field(PyObject *self, void *) { \
        return field_or_none(as_spec(self)->field);           \
    }
QEL_FORMALS_GETTER(pos)
QEL_FORMALS_GETTER(pos_only)
QEL_FORMALS_GETTER(kwd)
QEL_FORMALS_GETTER(kwd_only)
QEL_FORMALS_GETTER(star)
QEL_FORMALS_GETTER(starstar)
QEL_FORMALS_GETTER(by_refs)
#undef QEL_FORMALS_GETTER

static PyObject *fm_get_defaults(PyObject *self, void *) {
    return field_or_none(as_formals(self)->defaults);
}

static PyObject *fm_get_by_refs(PyObject *self, void *) {
    return field_or_none(as_formals(self)->by_refs);
}

// The members of the groups both types share.
#define QEL_FORMALS_GROUP_GETSETS                                                                \
    {"pos", fs_get_pos, nullptr, "Positional-or-keyword formals, or None.", nullptr},           \
    {"pos_only", fs_get_pos_only, nullptr, "Positional-only formals, or None.", nullptr},       \
    {"kwd", fs_get_kwd, nullptr, "Positional-or-keyword formals that may take a default, or None.", \
     nullptr},                                                                                   \
    {"kwd_only", fs_get_kwd_only, nullptr, "Keyword-only formals, or None.", nullptr},          \
    {"star", fs_get_star, nullptr, "The formal receiving surplus positionals, or None.", nullptr}, \
    {"starstar", fs_get_starstar, nullptr, "The formal receiving surplus keywords, or None.",   \
     nullptr}

static PyGetSetDef formals_spec_getset[] = {
    QEL_FORMALS_GROUP_GETSETS,
    {"by_refs", fs_get_by_refs, nullptr, "The formals bound by reference, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyGetSetDef formals_getset[] = {
    QEL_FORMALS_GROUP_GETSETS,
    {"defaults", fm_get_defaults, nullptr, "The default values by formal name, or None.", nullptr},
    {"by_refs", fm_get_by_refs, nullptr, "The formals bound by reference, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef QEL_FORMALS_GROUP_GETSETS

// FormalsSpec(pos, pos_only, kwd, kwd_only, star, starstar, by_refs), all
// optional and positional; keyword arguments are not looked at.
static PyObject *formals_spec_new(PyTypeObject *, PyObject *args, PyObject *) {
    PyObject *pos = nullptr, *pos_only = nullptr, *kwd = nullptr, *kwd_only = nullptr;
    PyObject *star = nullptr, *starstar = nullptr, *by_refs = nullptr;
    if (!PyArg_ParseTuple(args, "|OOOOOOO:FormalsSpec", &pos, &pos_only, &kwd, &kwd_only, &star,
                          &starstar, &by_refs)) {
        return nullptr;
    }
    return QelFormalsSpec_New(pos, pos_only, kwd, kwd_only, star, starstar, by_refs);
}

// Calling a FormalsSpec with optional defaults makes a Formals.
static PyObject *formals_spec_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "FormalsSpec.apply does not accept keyword arguments");
        return nullptr;
    }
    PyObject *defaults = nullptr;
    if (!PyArg_ParseTuple(args, "|O:apply", &defaults)) return nullptr;
    return QelFormals_New(self, defaults);
}

static PyObject *formals_spec_namespace_spec(PyObject *self, PyObject *base_nspec) {
    if (base_nspec != Py_None && !QelNamespaceSpec_CheckExact(base_nspec)) {
        PyErr_Format(PyExc_TypeError, "base_nspec must be a NamespaceSpec or None, not %R",
                     base_nspec);
        return nullptr;
    }
    return QelFormalsSpec_NamespaceSpec(self, base_nspec);
}

static PyMethodDef formals_spec_methods[] = {
    {"namespace_spec", formals_spec_namespace_spec, METH_O,
     "namespace_spec(base_nspec)\nThe NamespaceSpec of a call namespace: the formals in slot "
     "order, then the other locals of base_nspec (a NamespaceSpec or None)."},
    {nullptr, nullptr, 0, nullptr},
};

// Formals(pos, pos_only, kwd, kwd_only, star, starstar, defaults=None,
// by_refs=None): the first six positional only.
static PyObject *formals_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"", "", "", "", "", "", "defaults", "by_refs", nullptr};
    PyObject *pos, *pos_only, *kwd, *kwd_only, *star, *starstar;
    PyObject *defaults = nullptr, *by_refs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOO|OO:Formals", const_cast<char **>(kwlist),
                                     &pos, &pos_only, &kwd, &kwd_only, &star, &starstar,
                                     &defaults, &by_refs)) {
        return nullptr;
    }
    FormalsFields f;
    if (formals_fields(&f, pos, pos_only, kwd, kwd_only, star, starstar, true, defaults, by_refs) < 0) {
        return nullptr;
    }
    return formals_alloc(type, &f);
}

// apply(ns, args[, kwargs]): binds by name; an explicit None for kwargs is
// refused like any other non-dict.
static PyObject *formals_apply_method(PyObject *self, PyObject *args) {
    PyObject *ns, *pargs, *kwargs = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:apply", &ns, &pargs, &kwargs)) return nullptr;
    if (QelFormals_Apply(self, ns, pargs, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *formals_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Formals.apply does not accept keyword arguments");
        return nullptr;
    }
    return formals_apply_method(self, args);
}

static PyMethodDef formals_methods[] = {
    {"apply", formals_apply_method, METH_VARARGS,
     "apply(ns, args[, kwargs])\nBinds the arguments into the namespace by name."},
    {nullptr, nullptr, 0, nullptr},
};

// Collector support. Both layouts hold the groups under the same names, so
// one template serves both; Formals adds its defaults.
template <typename T>
static int groups_traverse(T *f, visitproc visit, void *arg) {
    Py_VISIT(f->pos);
    Py_VISIT(f->pos_only);
    Py_VISIT(f->kwd);
    Py_VISIT(f->kwd_only);
    Py_VISIT(f->star);
    Py_VISIT(f->starstar);
    Py_VISIT(f->by_refs);
    return 0;
}

template <typename T>
static void groups_clear(T *f) {
    Py_CLEAR(f->pos);
    Py_CLEAR(f->pos_only);
    Py_CLEAR(f->kwd);
    Py_CLEAR(f->kwd_only);
    Py_CLEAR(f->star);
    Py_CLEAR(f->starstar);
    Py_CLEAR(f->by_refs);
}

static int formals_spec_traverse(PyObject *self, visitproc visit, void *arg) {
    return groups_traverse(as_spec(self), visit, arg);
}

static int formals_spec_clear(PyObject *self) {
    groups_clear(as_spec(self));
    return 0;
}

static void formals_spec_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    formals_spec_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static int formals_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_formals(self)->defaults);
    return groups_traverse(as_formals(self), visit, arg);
}

static int formals_clear(PyObject *self) {
    Py_CLEAR(as_formals(self)->defaults);
    groups_clear(as_formals(self));
    return 0;
}

// A subtype's own dealloc releases the type; this frees the fields only.
// An exact Formals goes to the free list while it has room.
static void formals_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    formals_clear(self);
    if (Py_IS_TYPE(self, &QelFormalsType) && formals_freecount < QEL_FORMALS_FREELIST_MAX) {
        as_formals(self)->pos = reinterpret_cast<PyObject *>(formals_freelist);
        formals_freelist = as_formals(self);
        formals_freecount++;
        return;
    }
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject QelFormalsSpecType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "FormalsSpec",
    .tp_basicsize = sizeof(QelFormalsSpec),
    .tp_dealloc = formals_spec_dealloc,
    .tp_call = formals_spec_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "FormalsSpec(pos, pos_only, kwd, kwd_only, star, starstar, by_refs)\n"
              "The formal parameters of a function by group; calling it with defaults "
              "makes a Formals.",
    .tp_traverse = formals_spec_traverse,
    .tp_clear = formals_spec_clear,
    .tp_methods = formals_spec_methods,
    .tp_getset = formals_spec_getset,
    .tp_new = formals_spec_new,
};

PyTypeObject QelFormalsType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Formals",
    .tp_basicsize = sizeof(QelFormals),
    .tp_dealloc = formals_dealloc,
    .tp_call = formals_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Formals(pos, pos_only, kwd, kwd_only, star, starstar, defaults=None, by_refs=None)\n"
              "Formal parameters with their defaults; calling it binds arguments into a "
              "namespace by name.",
    .tp_traverse = formals_traverse,
    .tp_clear = formals_clear,
    .tp_methods = formals_methods,
    .tp_getset = formals_getset,
    .tp_new = formals_new,
};

int qelvani_formals_init(PyObject *module) {
    if (qel_module_add_type(module, &QelFormalsSpecType) < 0) return -1;
    return qel_module_add_type(module, &QelFormalsType);
}

// The dead Formals kept for reuse are the unit's only cached objects.
int qelvani_formals_clear(PyObject *module) {
    (void)module;
    while (QelFormals *f = formals_freelist) {
        formals_freelist = reinterpret_cast<QelFormals *>(f->pos);
        PyObject_GC_Del(f);
    }
    formals_freecount = 0;
    return 0;
}
