// Namespaces, namespace specifications, module namespaces and modules.
//
// A namespace holds the bindings of one scope. Its fast slots are fixed ahead
// of time by a NamespaceSpec (local, closure and global symbols); each slot
// holds its value directly (a raw slot) or a reference cell. Names outside the
// fast slots live in a bindings dictionary of cells. A module namespace is a
// dict subclass whose bindings are cells in its own dictionary, with builtins
// as a fallback; its dict storage mirrors only six module attributes. The
// `Module` type is a host module whose attribute dictionary is a namespace.
//
// The unit owns the types Namespace, CollectorNamespace, NamespaceSpec,
// ModuleNamespace, Module, NamespaceRefs and slot_map, the namespace free list
// and the static empty namespace.
#pragma once

#include "lib.h"
#include "ref.h"

extern PyTypeObject QelNamespaceType;
extern PyTypeObject QelCollectorNamespaceType;
extern PyTypeObject QelNamespaceSpecType;
extern PyTypeObject QelModuleNamespaceType;
extern PyTypeObject QelModuleType;
extern PyTypeObject QelNamespaceRefsType;
extern PyTypeObject QelSlotMapType;

// The fast-slot limit the module reports as NAMESPACE_FAST_SLOT_MAX. Neither
// namespaces nor specs enforce it; the assembler and front end do.
#define QEL_NAMESPACE_FAST_SLOT_MAX 65536
// The capacity of every namespace taken from or put on the free list.
#define QEL_NS_MIN_SLOTS 32

// ---------------------------------------------------------------------------
// Namespace specifications

// The static shape of a namespace: its name and its symbols. Exactly the
// local slots are raw. Never tracked by the collector (it holds only tuples
// and a str).
struct QelNamespaceSpec {
    PyObject_HEAD
    PyObject *ns_name;       // str, or NULL when absent
    PyObject *local_syms;    // tuple
    PyObject *closure_syms;  // tuple
    PyObject *global_syms;   // tuple
    PyObject *fast_names;    // tuple: local + closure + global
    uint64_t fast_raw[2];    // raw bits of slots 0..127
    uint64_t *fast_raw_more; // raw bits of slots 128 and above, or NULL
};

static inline int QelNamespaceSpec_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelNamespaceSpecType);
}
// Field accessors; the argument must be exactly a NamespaceSpec. All borrowed.
static inline PyObject *QelNamespaceSpec_Name(PyObject *spec) {
    return reinterpret_cast<QelNamespaceSpec *>(spec)->ns_name;
}
static inline PyObject *QelNamespaceSpec_LocalSyms(PyObject *spec) {
    return reinterpret_cast<QelNamespaceSpec *>(spec)->local_syms;
}
static inline PyObject *QelNamespaceSpec_ClosureSyms(PyObject *spec) {
    return reinterpret_cast<QelNamespaceSpec *>(spec)->closure_syms;
}
static inline PyObject *QelNamespaceSpec_GlobalSyms(PyObject *spec) {
    return reinterpret_cast<QelNamespaceSpec *>(spec)->global_syms;
}
static inline PyObject *QelNamespaceSpec_FastNames(PyObject *spec) {
    return reinterpret_cast<QelNamespaceSpec *>(spec)->fast_names;
}
// The number of fast slots a NamespaceSpec lays out (local + closure + global).
static inline Py_ssize_t QelNamespaceSpec_SlotCount(PyObject *spec) {
    PyObject *names = reinterpret_cast<QelNamespaceSpec *>(spec)->fast_names;
    return names ? PyTuple_GET_SIZE(names) : 0;
}
static inline Py_ssize_t QelNamespaceSpec_LocalCount(PyObject *spec) {
    PyObject *locals = reinterpret_cast<QelNamespaceSpec *>(spec)->local_syms;
    return locals ? PyTuple_GET_SIZE(locals) : 0;
}

// A new spec. name: None/NULL or a str. Each symbol sequence: NULL or None for
// none, else anything the host's sequence conversion turns into a tuple.
PyObject *QelNamespaceSpec_New(PyObject *name, PyObject *local_syms, PyObject *closure_syms,
                               PyObject *global_syms);

// ---------------------------------------------------------------------------
// Namespace layout

// Head of Namespace and CollectorNamespace. ob_size is the capacity of the
// trailing array in pointer-sized words (slots plus overflow raw-bit words).
struct QelNamespaceHead {
    PyObject_VAR_HEAD
    uint32_t fast_count;      // number of fast slots
    uint32_t fast_locals;     // slots 0..fast_locals-1 are the locals
    PyObject *fast_names;     // tuple of slot names, or NULL
    uint64_t *fast_raw_more;  // raw bits of slots 128+, just past the slots; or NULL
};

// A module namespace is a dict subclass; the pad puts its core at the same
// offset as a plain namespace's.
union QelNamespaceHeadPad {
    QelNamespaceHead fast;
    PyDictObject dict;
};

struct QelNamespaceCore {
    PyObject *name;         // str
    PyObject *parent;       // namespace or NULL
    PyObject *binds;        // dict name -> QelRef, or NULL
    PyObject *template_ns;  // set only in a call copy: the namespace it copies
    uint64_t fast_raw[2];   // raw bits of slots 0..127
};

// Any namespace kind: head and core without the slot array.
struct QelNamespaceAny {
    QelNamespaceHeadPad u;
    QelNamespaceCore core;
};

struct QelNamespace {
    QelNamespaceHeadPad u;
    QelNamespaceCore core;
    PyObject *fast[1];  // fast_count slots, then the overflow raw-bit words
};

#define QEL_NS_FAST_OFFSET offsetof(QelNamespace, fast)
static_assert(offsetof(QelNamespace, core) == offsetof(QelNamespaceAny, core),
              "namespace core must sit at the same offset in every kind");
static_assert(sizeof(QelNamespaceHeadPad) >= sizeof(PyDictObject),
              "the head pad must cover the host dict object");
static_assert(sizeof(uint64_t) == sizeof(PyObject *),
              "overflow raw-bit words are counted in pointer-sized items");

// A module namespace: a host dict (mirrored names only) with a namespace core.
struct QelModuleNamespace {
    QelNamespaceHeadPad u;
    QelNamespaceCore core;
    PyObject *builtins;      // exactly a dict, or NULL
    PyObject *builtin_refs;  // dict name -> QelRef for claimed builtins
};
static_assert(offsetof(QelModuleNamespace, core) == offsetof(QelNamespaceAny, core),
              "module namespace core must line up with the namespace core");

static inline QelNamespace *qel_ns_cast(PyObject *o) { return reinterpret_cast<QelNamespace *>(o); }
static inline QelNamespaceCore *qel_ns_core(PyObject *o) {
    return &reinterpret_cast<QelNamespaceAny *>(o)->core;
}

// ---------------------------------------------------------------------------
// Type tests

static inline int QelNamespace_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelNamespaceType); }
static inline int QelCollectorNamespace_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelCollectorNamespaceType);
}
// Exactly a Namespace or a CollectorNamespace: the kinds with fast slots.
static inline int QelNamespace_CheckFast(PyObject *o) {
    return QelNamespace_CheckExact(o) || QelCollectorNamespace_CheckExact(o);
}
static inline int QelModuleNamespace_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelModuleNamespaceType);
}
// A Namespace or subtype (CollectorNamespace included).
static inline int QelNamespace_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelNamespaceType); }
// What a namespace argument accepts: a Namespace (or subtype) or exactly a
// ModuleNamespace. The exact tests come first: only a type that is neither
// walks the subtype chain.
static inline int QelNamespace_CheckAny(PyObject *o) {
    return QelNamespace_CheckFast(o) || QelModuleNamespace_CheckExact(o) || QelNamespace_Check(o);
}

// ---------------------------------------------------------------------------
// Raw bits

// Overflow words for n slots: one per 64 slots past the first 128.
static inline Py_ssize_t qel_ns_raw_more_words(Py_ssize_t n) { return n >= 129 ? (n - 65) / 64 : 0; }

// The raw-bit word that covers slot i, given inline and overflow words.
static inline uint64_t *qel_ns_raw_word_in(uint64_t *inline_words, uint64_t *more, Py_ssize_t i) {
    return i < 128 ? &inline_words[i / 64] : &more[(i - 128) / 64];
}
static inline uint64_t *qel_ns_raw_word(QelNamespace *ns, Py_ssize_t i) {
    return qel_ns_raw_word_in(ns->core.fast_raw, ns->u.fast.fast_raw_more, i);
}
// The mask of the raw bits of slots 0 to n-1 in the first raw word, for n
// from 0 to 64: slots 0..n-1 are all raw when the word holds every bit of it.
static inline uint64_t qel_ns_raw_mask_first(Py_ssize_t n) {
    return n >= 64 ? ~static_cast<uint64_t>(0) : (static_cast<uint64_t>(1) << n) - 1;
}
static inline int qel_ns_is_raw(QelNamespace *ns, Py_ssize_t i) {
    return (int)((*qel_ns_raw_word(ns, i) >> (i % 64)) & 1u);
}

// The index of `name` among the namespace's slot names, found by identity
// within its slot count; -1 when it is not there. Runs no host code.
static inline Py_ssize_t qel_ns_slot_by_identity(QelNamespace *ns, PyObject *name) {
    PyObject *names = ns->u.fast.fast_names;
    if (!names) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    if (n > (Py_ssize_t)ns->u.fast.fast_count) n = ns->u.fast.fast_count;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyTuple_GET_ITEM(names, i) == name) return i;
    }
    return -1;
}
static inline void qel_ns_set_raw(QelNamespace *ns, Py_ssize_t i, int raw) {
    uint64_t *w = qel_ns_raw_word(ns, i);
    uint64_t bit = (uint64_t)1 << (i % 64);
    *w = raw ? (*w | bit) : (*w & ~bit);
}
// Copies both inline words and, for 129 slots or more, the overflow words.
void qel_ns_copy_raw_bits(uint64_t *dst_inline, uint64_t *dst_more, const uint64_t *src_inline,
                          const uint64_t *src_more, Py_ssize_t count);

// The reset of a call copy from its template t (both with fast slots): the
// raw bits come from t, and each local slot from `first` on but `keep` (-1
// for none) is emptied, a boxed one taking t's shared cell again; slots
// below `first` are left for the caller to overwrite at once. Each old value
// is released after its slot is rewritten, since releasing it may run host
// code. Inline for the frame cache and the self tail call, which know t.
static inline void qel_ns_reset_from(QelNamespace *ns, QelNamespace *t, Py_ssize_t first,
                                     Py_ssize_t keep) {
    Py_ssize_t count = ns->u.fast.fast_count;
    if (count <= 128) {
        ns->core.fast_raw[0] = t->core.fast_raw[0];
        ns->core.fast_raw[1] = t->core.fast_raw[1];
    } else {
        qel_ns_copy_raw_bits(ns->core.fast_raw, ns->u.fast.fast_raw_more, t->core.fast_raw,
                             t->u.fast.fast_raw_more, count);
    }
    Py_ssize_t nlocals = ns->u.fast.fast_locals;
    Py_ssize_t tcount = t->u.fast.fast_count;
    for (Py_ssize_t i = first; i < nlocals; i++) {
        if (i == keep) continue;
        PyObject *old = ns->fast[i];
        PyObject *shared = nullptr;
        if (!qel_ns_is_raw(ns, i) && i < tcount) shared = Py_XNewRef(t->fast[i]);
        ns->fast[i] = shared;
        Py_XDECREF(old);
    }
}

// ---------------------------------------------------------------------------
// Creation (new reference, or NULL with an exception set)

// A plain Namespace from a spec under parent (NULL or None for none); untracked.
PyObject *QelNamespace_FromSpec(PyObject *nspec, PyObject *parent);
// A CollectorNamespace from a spec; note the argument order. Untracked.
PyObject *QelCollectorNamespace_New(PyObject *parent, PyObject *nspec);
// The call copy of a Namespace or CollectorNamespace (always a plain
// Namespace): shares closure, global and boxed cells, raw slots empty. Untracked.
PyObject *QelNamespace_Copy(PyObject *ns);
// The full path with the NamespaceSpec name and symbol tuples; untracked.
PyObject *QelNamespace_New(PyObject *parent, PyObject *nspec);
// The full path from a name and symbol sequences; untracked.
PyObject *QelNamespace_NewFull(PyObject *name, PyObject *parent, PyObject *local_syms,
                               PyObject *closure_syms, PyObject *global_syms);
PyObject *QelCollectorNamespace_NewFull(PyObject *name, PyObject *parent, PyObject *local_syms,
                                        PyObject *closure_syms, PyObject *global_syms);
// The static empty namespace (borrowed): the namespace of native frames.
PyObject *QelNamespace_Empty(void);
// The same object, for a test against its address that loads nothing.
extern QelNamespace qel_ns_empty_object;

// ---------------------------------------------------------------------------
// Collector visibility

// Tracks the namespace and its untracked ancestors; a new reference to it
// (NULL gives NULL).
PyObject *QelNamespace_Reveal(PyObject *ns);
// The same tracking walk without a reference; NULL does nothing.
void QelNamespace_TrackChain(PyObject *ns);
// Visits the contents of an untracked namespace (0 for anything else).
int QelNamespace_TraverseUntracked(PyObject *ns, visitproc visit, void *arg);
// True for the empty namespace and any tracked namespace.
int QelNamespace_IsRevealed(PyObject *ns);
// Releases a call copy's local slots and restores the template's raw bits.
void QelNamespace_ResetToTemplate(PyObject *ns);

// ---------------------------------------------------------------------------
// Binding by name

// What a symbol evaluates to: own binding; module namespaces fall back to the
// builtins. New reference.
PyObject *QelNamespace_Resolve(PyObject *ns, PyObject *name);
// The namespace's own binding only. New reference.
PyObject *QelNamespace_Deref(PyObject *ns, PyObject *name);
// Assigns (value NULL: clears) a binding; value borrowed. 0 or -1.
int QelNamespace_Store(PyObject *ns, PyObject *name, PyObject *value);
static inline int QelNamespace_Clear(PyObject *ns, PyObject *name) {
    return QelNamespace_Store(ns, name, nullptr);
}
// Makes the name's binding the given reference cell. 0 or -1.
int QelNamespace_Bind(PyObject *ns, PyObject *name, PyObject *ref);
// The name's cell, boxing a raw slot (borrowed); NameError when none.
PyObject *QelNamespace_ClaimRef(PyObject *ns, PyObject *name);
// Walks ns and its parents for the name's cell: 0 with *out set (borrowed)
// when found, 0 with *out untouched when not, -1 on error.
int QelNamespace_FindRef(PyObject *ns, PyObject *name, PyObject **out);
// A cell, the raw marker (Py_None) for a raw slot, or NULL (borrowed).
PyObject *QelNamespace_BorrowLooseRef(PyObject *ns, PyObject *name);
// Plain or collector: the claim (boxing); module: its binds entry; else NULL
// without error. Borrowed.
PyObject *QelNamespace_BorrowRef(PyObject *ns, PyObject *name);
// 1 when the name has a binding (empty or not), 0 when not, -1 on error.
int QelNamespace_IsBound(PyObject *ns, PyObject *name);
// 1 when the binding holds a value, 0 when not, -1 on error.
int QelNamespace_HasValue(PyObject *ns, PyObject *name);
// The fast-slot index of a str name, or -1 (an error only for a non-str).
Py_ssize_t QelNamespace_FastIndex(PyObject *ns, PyObject *name);

// ---------------------------------------------------------------------------
// Fast slots with type and bounds tests

PyObject *QelNamespace_FastDeref(PyObject *ns, Py_ssize_t index);
PyObject *QelNamespace_FastRef(PyObject *ns, Py_ssize_t index);  // borrowed
int QelNamespace_FastStore(PyObject *ns, Py_ssize_t index, PyObject *value);
int QelNamespace_FastClear(PyObject *ns, Py_ssize_t index);
PyObject *QelNamespace_FastTake(PyObject *ns, Py_ssize_t index);
int QelNamespace_FastBind(PyObject *ns, Py_ssize_t index, PyObject *ref);
// Raises the NameError for an empty raw slot; always NULL.
PyObject *qel_ns_deref_empty_raw(QelNamespace *ns, Py_ssize_t index);

// ---------------------------------------------------------------------------
// Inline fast-slot accessors for the opcode handlers and electors. No type or
// bounds test: the evaluator runs fast-slot code only on an exact Namespace or
// CollectorNamespace with enough slots. The ref unit's plain Ref and
// ConstantRef cells are read and written here without a call.

// Borrowed value or NULL: a raw slot's content, or the value of a cell that
// is exactly a Ref or a ConstantRef. NULL sends the caller to
// qel_ns_fast_deref. Raises nothing.
static inline PyObject *qel_ns_fast_peek(QelNamespace *ns, Py_ssize_t i) {
    PyObject *v = ns->fast[i];
    if (qel_ns_is_raw(ns, i)) return v;
    if (Py_IS_TYPE(v, &QelRefType) || Py_IS_TYPE(v, &QelConstantRefType)) {
        return reinterpret_cast<QelRef *>(v)->obj;
    }
    return nullptr;
}
// As qel_ns_fast_peek, with *raw set to whether the slot is raw.
static inline PyObject *qel_ns_fast_peek_raw(QelNamespace *ns, Py_ssize_t i, int *raw) {
    *raw = qel_ns_is_raw(ns, i);
    return qel_ns_fast_peek(ns, i);
}
// As qel_ns_fast_peek, with *elsewhere set to 0 when the value lives where
// it can be replaced in place (a raw slot or a plain Ref, the value possibly
// NULL), and to 1 for a ConstantRef (its value is returned but must not be
// written in place) or any other cell kind (no value).
static inline PyObject *qel_ns_fast_peek_home(QelNamespace *ns, Py_ssize_t i, int *elsewhere) {
    PyObject *v = ns->fast[i];
    if (qel_ns_is_raw(ns, i)) {
        *elsewhere = 0;
        return v;
    }
    if (Py_IS_TYPE(v, &QelRefType)) {
        *elsewhere = 0;
        return reinterpret_cast<QelRef *>(v)->obj;
    }
    *elsewhere = 1;
    if (Py_IS_TYPE(v, &QelConstantRefType)) return reinterpret_cast<QelRef *>(v)->obj;
    return nullptr;
}
// New reference to the slot's value, or NULL with an exception set.
static inline PyObject *qel_ns_fast_deref(QelNamespace *ns, Py_ssize_t i) {
    PyObject *v = ns->fast[i];
    if (qel_ns_is_raw(ns, i)) {
        if (!v) return qel_ns_deref_empty_raw(ns, i);
        return Py_NewRef(v);
    }
    if ((Py_IS_TYPE(v, &QelRefType) || Py_IS_TYPE(v, &QelConstantRefType)) &&
        reinterpret_cast<QelRef *>(v)->obj) {
        return Py_NewRef(reinterpret_cast<QelRef *>(v)->obj);
    }
    return QelRef_Deref(v);
}
// Stores a borrowed value into the slot. 0 or -1.
static inline int qel_ns_fast_store(QelNamespace *ns, Py_ssize_t i, PyObject *value) {
    if (qel_ns_is_raw(ns, i)) {
        PyObject *old = ns->fast[i];
        ns->fast[i] = Py_NewRef(value);
        Py_XDECREF(old);
        return 0;
    }
    return QelRef_Store(ns->fast[i], value);
}
// Stores a value whose reference it consumes. 0 or -1.
static inline int qel_ns_fast_store_steal(QelNamespace *ns, Py_ssize_t i, PyObject *value) {
    PyObject *slot = ns->fast[i];
    if (qel_ns_is_raw(ns, i)) {
        ns->fast[i] = value;
        Py_XDECREF(slot);
        return 0;
    }
    if (Py_IS_TYPE(slot, &QelRefType)) {
        QelRef *ref = reinterpret_cast<QelRef *>(slot);
        PyObject *old = ref->obj;
        ref->obj = value;
        Py_XDECREF(old);
        return 0;
    }
    int rc = QelRef_Store(slot, value);
    Py_DECREF(value);
    return rc;
}

// ---------------------------------------------------------------------------
// Slot maps (the match-case opcode's capture stores)

struct QelSlotMap {
    PyObject_VAR_HEAD
    PyObject *names;   // tuple of str
    PyObject *layout;  // fast-names tuple it was computed for, or NULL
    int32_t indices[1];
};

// A slot map of the str names (a tuple) for ns's layout; indices -1 for names
// outside it, or for every name when ns has no fast slots.
PyObject *QelSlotMap_New(PyObject *ns, PyObject *names);
// 1 when the map's layout equals ns's (adopting ns's tuple), 0 when not, -1
// when a comparison fails.
int QelSlotMap_Valid(PyObject *map, PyObject *ns);
// The fast names of an exact Namespace or CollectorNamespace (borrowed) or NULL.
PyObject *qel_ns_layout(PyObject *ns);
// 1 when the map's layout is ns's tuple (or both have none), else
// QelSlotMap_Valid.
int qel_slotmap_holds(PyObject *map, PyObject *ns);
// Stores values[i] (stolen; each entry set to NULL) under map name i.
int qel_ns_store_slotmap(PyObject *ns, PyObject *map, PyObject **values);

// ---------------------------------------------------------------------------
// Module namespaces and modules

// A new, tracked module namespace. name: NULL/None ("<module>") or a str;
// builtins: exactly a dict, or NULL for none.
PyObject *QelModuleNamespace_New(PyObject *name, PyObject *builtins);
// The module claim: the name's cell, creating one on a miss (borrowed).
PyObject *mdl_ns_borrow_ref(PyObject *mns, PyObject *name);
// A new Module whose attribute dictionary is ns (a Namespace, subtype, or
// ModuleNamespace).
PyObject *QelModule_New(PyObject *ns);

// ---------------------------------------------------------------------------
// Shared between the unit's source files only.

namespace qel_ns_detail {
extern PyObject *str_namespace;  // "<namespace>"
extern PyObject *str_class;      // "__class__"
extern PyObject *str_module;     // "<module>"
extern PyObject *mirrored_names; // tuple of the six mirrored module names
// The interned string in *slot, interning text there first when it is null.
PyObject *intern_once(PyObject **slot, const char *text);
extern PyMethodDef ns_methods[];
extern PyMethodDef mns_methods[];
PyObject *mdl_m_copy(PyObject *self, PyObject *);
PyObject *mdl_m_reversed(PyObject *self, PyObject *);
PyObject *mdl_m_setdefault(PyObject *self, PyObject *args);
PyObject *mdl_m_pop(PyObject *self, PyObject *args);
PyObject *mdl_m_update(PyObject *self, PyObject *args, PyObject *kwds);
extern PyMappingMethods ns_as_mapping;
extern PySequenceMethods ns_as_sequence;
extern PyGetSetDef ns_getset[];
extern PyGetSetDef mns_getset[];
PyObject *mdl_get_builtins(PyObject *self, void *);
PyObject *ns_iter(PyObject *self);
// Boxes raw slot i of a fast namespace into a new plain cell holding its
// value (entered in binds too, when there is one): the cell, borrowed, or
// NULL with an exception set.
PyObject *ns_box_slot(QelNamespace *ns, Py_ssize_t i);
// Loose lookup on an exact Namespace or CollectorNamespace.
PyObject *ns_borrow_loose_ref_index(PyObject *ns, PyObject *name, Py_ssize_t *index);
// Per-kind claim (borrowed cell or NULL; NULL without error means none).
PyObject *ns_claim_ref(PyObject *ns, PyObject *name);
// The module claim followed by promotion of a claimed builtin cell into the
// module's own bindings: a new reference to the cell, or NULL with an
// exception set. New, because the promotion's lookups may run host code that
// drops every other reference to the cell.
PyObject *mdl_ns_claim_promote(PyObject *mns, PyObject *name);
// 1 when name is "__class__".
int ns_is_class_name(PyObject *name);
// Mirroring of module dunder names after a store or clear by name.
int mdl_ns_mirror(PyObject *ns, PyObject *name, PyObject *value);
// Stores each item of a mapping or pair sequence by name.
int mdl_ns_store_from(PyObject *ns, PyObject *other);
// A new list over the declared names holding a value (mode 0: names,
// 1: values, 2: (name, value) tuples).
PyObject *ns_value_listing(PyObject *ns, int mode);
// A new list of the declared names (holding a value or not).
PyObject *ns_declared_names(PyObject *ns, int locals_only_for_collector);
// 1 when the namespace owns the name, 0 when not, -1 on error.
int ns_mapping_owns(PyObject *ns, PyObject *name);
// Index of name among items start..end-1 of a tuple (end -1: to the end),
// identity first, then equality: >= 0, -1 absent, -2 on error.
Py_ssize_t tuple_index(PyObject *tuple, PyObject *name, Py_ssize_t start, Py_ssize_t end = -1);
int ns_init_module_types(PyObject *module);
int ns_init_views(PyObject *module);
}  // namespace qel_ns_detail
