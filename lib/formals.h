// Formal parameters and argument binding.
//
// A `FormalsSpec` lists the parameter names of a compiled function by group
// (positional, positional-only, keyword, keyword-only, star, star-star and
// the names bound by reference); a `Formals` adds the default values. The
// binder stores call arguments into a call namespace, by fast-slot index (fast
// mode, a function's own call namespace) or by name (name mode, any
// namespace). The formals also fix the order of a call namespace's fast
// slots: pos, pos_only, kwd, star, kwd_only, starstar, then the remaining
// locals of the base spec.
#pragma once

#include "lib.h"

#include "namespace.h"
#include "stack.h"

// The field layout shared by both types up to `starstar`; every group tuple
// is NULL when empty.
struct QelFormalsSpec {
    PyObject_HEAD
    PyObject *pos;       // tuple or NULL
    PyObject *pos_only;  // tuple or NULL
    PyObject *kwd;       // tuple or NULL
    PyObject *kwd_only;  // tuple or NULL
    PyObject *star;      // str or NULL
    PyObject *starstar;  // str or NULL
    PyObject *by_refs;   // tuple or NULL
};

struct QelFormals {
    PyObject_HEAD
    PyObject *pos;
    PyObject *pos_only;
    PyObject *kwd;
    PyObject *kwd_only;
    PyObject *star;
    PyObject *starstar;
    PyObject *defaults;  // private dict copy or NULL
    PyObject *by_refs;
};

// Code that reads only the groups treats a Formals as a FormalsSpec.
static_assert(offsetof(QelFormalsSpec, pos) == offsetof(QelFormals, pos) &&
              offsetof(QelFormalsSpec, pos_only) == offsetof(QelFormals, pos_only) &&
              offsetof(QelFormalsSpec, kwd) == offsetof(QelFormals, kwd) &&
              offsetof(QelFormalsSpec, kwd_only) == offsetof(QelFormals, kwd_only) &&
              offsetof(QelFormalsSpec, star) == offsetof(QelFormals, star) &&
              offsetof(QelFormalsSpec, starstar) == offsetof(QelFormals, starstar),
              "the groups of FormalsSpec and Formals sit at the same offsets");

extern PyTypeObject QelFormalsSpecType;  // "FormalsSpec"
extern PyTypeObject QelFormalsType;      // "Formals"

static inline int QelFormalsSpec_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelFormalsSpecType); }
static inline int QelFormals_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelFormalsType); }
static inline int QelFormals_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelFormalsType); }

// Group lengths (0 for NULL).
static inline Py_ssize_t qel_formals_len(PyObject *group) { return group ? PyTuple_GET_SIZE(group) : 0; }

// Construction with the checks of the Python constructors (all borrowed).
PyObject *QelFormalsSpec_New(PyObject *pos, PyObject *pos_only, PyObject *kwd, PyObject *kwd_only,
                             PyObject *star, PyObject *starstar, PyObject *by_refs);
PyObject *QelFormals_NewFull(PyObject *pos, PyObject *pos_only, PyObject *kwd, PyObject *kwd_only,
                             PyObject *star, PyObject *starstar, PyObject *defaults,
                             PyObject *by_refs);
// A Formals from exactly a FormalsSpec and defaults (dict, None or NULL).
PyObject *QelFormals_New(PyObject *formals_spec, PyObject *defaults);

// QelFormals_New for an argument known to be exactly a FormalsSpec: its
// stored group tuples are shared rather than converted again. With
// fresh_defaults, defaults is an exact dict the caller made for this call
// and holds alone; it is taken over instead of copied.
PyObject *qel_formals_from_spec(PyObject *formals_spec, PyObject *defaults, bool fresh_defaults);

// The derived call-namespace NamespaceSpec (base_nspec NULL or None for none).
PyObject *QelFormalsSpec_NamespaceSpec(PyObject *formals_spec, PyObject *base_nspec);
PyObject *QelFormals_NamespaceSpec(PyObject *formals, PyObject *base_nspec);
// True for a name whose comparison with another name runs no host code and
// always gives the same answer: an exact str or an exact atom.
bool qel_name_compares_purely(PyObject *name);
// True when deriving that NamespaceSpec from exactly a FormalsSpec and a
// base (exactly a NamespaceSpec, or NULL) compares only names whose
// comparison runs no host code, so that the derivation always gives the
// same result and one derived NamespaceSpec may serve every function made
// from them.
bool qel_formals_nspec_is_pure(PyObject *formals_spec, PyObject *base_nspec);

// Binding: name mode, fast mode from a tuple and dict, fast mode from a
// vector call (nargsf with the offset bit masked off). 0 or -1.
int QelFormals_Apply(PyObject *formals, PyObject *ns, PyObject *args, PyObject *kwargs);
int QelFormals_ApplyFast(PyObject *formals, PyObject *ns, PyObject *args, PyObject *kwargs);
int QelFormals_VectorApplyFast(PyObject *formals, PyObject *ns, PyObject *const *args,
                               size_t nargsf, PyObject *kwnames);

// RuntimeError "formals steal underrun. requested: %zu, available: %zu"; -1.
[[gnu::cold]] int qel_formals_steal_underrun(QelSegment *segment, size_t requested);

// Moves a value whose reference it takes into fast slot i of a simple
// call namespace. A raw slot takes it in place (the one bit test of the fast
// path); a slot holding a reference cell is stored through the cell, so a
// variable boxed in the base namespace keeps its cell. 0 or -1.
static inline int qel_formals_steal_slot(QelNamespace *q, Py_ssize_t i, PyObject *value) {
    return qel_ns_fast_store_steal(q, i, value);
}

// Moves n values (their references taken, no new ones) into fast slots
// 0..n-1 of a fresh copy of a simple function's base namespace. Every value
// is consumed: when storing through a cell fails, the values not yet moved
// are released and -1 returned.
static inline int QelFormals_SimpleStealApply(PyObject *ns, PyObject *const *values, Py_ssize_t n) {
    QelNamespace *q = qel_ns_cast(ns);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (qel_formals_steal_slot(q, i, values[i]) < 0) [[unlikely]] {
            for (Py_ssize_t j = i + 1; j < n; j++) Py_DECREF(values[j]);
            return -1;
        }
    }
    return 0;
}

// The same with the top n values of a segment (its length drops by n; the
// values leave the segment even when a store fails).
static inline int QelFormals_SimpleStealApplyBlock(PyObject *ns, QelSegment *segment, size_t n) {
    if (!segment || segment->len < n) return qel_formals_steal_underrun(segment, n);
    segment->len -= n;
    return QelFormals_SimpleStealApply(ns, segment->objs + segment->len, static_cast<Py_ssize_t>(n));
}

// Self (new reference) into slot 0, then the n stack values into 1..n. The
// values leave the segment even when a store fails (they are then released).
static inline int QelFormals_SimpleStealApplySelfBlock(PyObject *ns, PyObject *self,
                                                       QelSegment *segment, size_t n) {
    if (!segment || segment->len < n) return qel_formals_steal_underrun(segment, n);
    QelNamespace *q = qel_ns_cast(ns);
    segment->len -= n;
    PyObject *const *values = segment->objs + segment->len;
    if (qel_formals_steal_slot(q, 0, Py_NewRef(self)) < 0) [[unlikely]] {
        for (size_t j = 0; j < n; j++) Py_DECREF(values[j]);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        if (qel_formals_steal_slot(q, static_cast<Py_ssize_t>(i + 1), values[i]) < 0) [[unlikely]] {
            for (size_t j = i + 1; j < n; j++) Py_DECREF(values[j]);
            return -1;
        }
    }
    return 0;
}
