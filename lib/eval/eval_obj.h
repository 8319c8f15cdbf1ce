// Object services of the access and call opcodes: the frame-namespace check
// and name reads of the VAR forms, augmented assignment of attributes and of
// variables; the METHOD cache entry points of the attribute calls come with
// it (eval/el_method.h).
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "compat_313.h"
#include "eval/eval_cache.h"
#include "eval/el_method.h"
#include "eval/eval_state.h"
#include "namespace.h"
#include "ref.h"

// True when the frame namespace can serve name operands: a Namespace (or
// subtype) or exactly a ModuleNamespace.
static inline bool qel_frame_ns_ok(PyObject *ns) {
    return ns && QelNamespace_CheckAny(ns);
}

// Raises TypeError "frame namespace must be Namespace, got %R" (or the
// message given) with the frame namespace; returns NULL.
PyObject *qel_frame_ns_error(PyObject *ns, const char *fmt = nullptr);

// The value a module namespace resolves `name` to, borrowed, found by the
// same lookups the general resolve makes (the binding's cell, else the
// builtins) where they cannot run host code: an exact str name in
// dictionaries of exact str keys. NULL (no error) when the general resolve
// must answer: other keys, an empty binding (whose error it raises), a
// cell of another kind, or a name bound nowhere.
PyObject *qel_var_peek_module(PyObject *o, PyObject *name);

// The value the general lookup would resolve `name` to, borrowed, when it
// finds it straight away: in a plain namespace, as qel_var_raw_slot, with
// the slot raw or holding a plain Ref or ConstantRef cell (a global or
// closure variable), and a value there; in a module namespace, as
// qel_var_peek_module. NULL (no error) when the general lookup must answer:
// the cases qel_var_raw_slot leaves to it, an empty variable (whose error
// the lookup raises), or another cell kind. Runs no host code.
[[gnu::always_inline]] static inline PyObject *qel_var_peek(QelEvalState *es, PyObject *name) {
    PyObject *o = es->namespace_;
    if (!o) return nullptr;
    if (!QelNamespace_CheckFast(o)) {
        return QelModuleNamespace_CheckExact(o) ? qel_var_peek_module(o, name) : nullptr;
    }
    QelNamespace *ns = qel_ns_cast(o);
    if (ns->core.binds) return nullptr;
    Py_ssize_t i = qel_ns_slot_by_identity(ns, name);
    return i >= 0 ? qel_ns_fast_peek(ns, i) : nullptr;
}

// The value of `name` in the frame namespace (a new reference), after the
// frame-namespace check; NULL with an exception set. What qel_var_peek
// finds is the general resolve's answer, taken without its calls.
static inline PyObject *frame_ns_deref(QelEvalState *es, PyObject *name) {
    if (PyObject *v = qel_var_peek(es, name)) return Py_NewRef(v);
    PyObject *ns = es->namespace_;
    if (!qel_frame_ns_ok(ns)) return qel_frame_ns_error(ns);
    return QelNamespace_Resolve(ns, name);
}

// The cold part of an attribute load through a FIELD site's slot: any answer
// the inline tests of qel_attr_load do not give. A name that the FIELD
// resolution cannot place on the instance (a class attribute, an attribute
// in an instance dictionary) is kept as a METHOD entry in the same slot,
// whose hit answers by the host's attribute rule without its lookup. A new
// reference, or NULL with the host's error.
PyObject *qel_attr_load_cold(QelCacheSlot *slot, PyObject *obj, PyObject *name);

// What the host's attribute read makes of an error leaving it: an
// AttributeError (*exc, an instance taken off the thread, or NULL) without a
// name and an object gets `name` and `obj`; when setting them fails, that
// error replaces it.
void qel_attr_error_context(PyObject **exc, PyObject *obj, PyObject *name);

// Attribute load through a FIELD site's slot (which may be NULL): an inline
// value or member the FIELD entry places, a class attribute the METHOD entry
// keeps, else the cold path. A new reference, or NULL with an exception.
static inline PyObject *qel_attr_load(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    if (!slot) return PyObject_GetAttr(obj, name);
    PyTypeObject *tp = Py_TYPE(obj);
    if (slot->kind == QEL_CACHE_FIELD) {
        QelFieldCache &f = slot->u.field;
        if (f.mode != QEL_FIELD_GENERIC && f.mode != QEL_FIELD_MEGAMORPHIC && f.type == tp &&
            f.type_version == tp->tp_version_tag) {
            PyObject *v = qel_field_peek(obj, f.mode, f.index);
            f.misses = 0;
            return v ? Py_NewRef(v) : PyObject_GetAttr(obj, name);
        }
    } else if (slot->kind == QEL_CACHE_METHOD) {
        QelMethodCache &m = slot->u.method;
        if (m.mode == QEL_METHOD_DIRECT_OBJECT_GUARDED && method_guard_ok(m, tp) &&
            method_slot_unshadowed(m, obj, tp)) {
            m.misses = 0;
            return Py_NewRef(m.resolved);
        }
        // An attribute the instance keeps in its managed dictionary (its
        // inline values no longer valid): one lookup there.
        if (m.mode == QEL_METHOD_INSTANCE_DICT && method_guard_ok(m, tp) &&
            (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
            !(qel_type_has_inline_values(tp) && _PyObject_InlineValues(obj)->valid)) {
            PyObject *dict = qel_managed_dict_peek(obj);
            if (dict && PyDict_CheckExact(dict) && PyUnicode_CheckExact(name)) {
                PyObject *v = nullptr;
                Py_INCREF(dict);
                int found = PyDict_GetItemRef(dict, name, &v);
                Py_DECREF(dict);
                if (found > 0) {
                    if (slot->kind == QEL_CACHE_METHOD) slot->u.method.misses = 0;
                    return v;
                }
                if (found < 0) return nullptr;
            }
        }
    }
    return qel_attr_load_cold(slot, obj, name);
}

// True when obj's type keeps a managed dictionary and one has been made for
// obj: its inline values are then the dictionary's, which must see every
// change through its own operations.
static inline bool qel_field_dict_made(PyObject *obj) {
    return (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) && qel_managed_dict_peek(obj);
}

// The number step the in-place attribute paths compute without the host's
// operators: a op b for two exact compact ints under + or - (1, the result
// in *r; it cannot overflow), or for two exact floats under +, - or * (2,
// the result in *d); 0 for anything else. The host's operators give the
// same values.
static inline int qel_attr_number_step(PyObject *a, PyObject *b, int op, long long *r, double *d) {
    if (Py_IS_TYPE(a, &PyLong_Type) && Py_IS_TYPE(b, &PyLong_Type) &&
        _PyLong_IsCompact(reinterpret_cast<PyLongObject *>(a)) &&
        _PyLong_IsCompact(reinterpret_cast<PyLongObject *>(b)) &&
        (op == QEL_OPERAND_ADD || op == QEL_OPERAND_SUBTRACT)) {
        const long long x = _PyLong_CompactValue(reinterpret_cast<PyLongObject *>(a));
        const long long y = _PyLong_CompactValue(reinterpret_cast<PyLongObject *>(b));
        *r = op == QEL_OPERAND_ADD ? x + y : x - y;
        return 1;
    }
    if (Py_IS_TYPE(a, &PyFloat_Type) && Py_IS_TYPE(b, &PyFloat_Type) &&
        (op == QEL_OPERAND_ADD || op == QEL_OPERAND_SUBTRACT || op == QEL_OPERAND_MULTIPLY)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        *d = op == QEL_OPERAND_ADD        ? x + y
             : op == QEL_OPERAND_SUBTRACT ? x - y
                                          : x * y;
        return 2;
    }
    return 0;
}

// The update of qel_attr_inplace_cached with one right operand (all
// borrowed) for a slot holding a dictionary hint for obj's type, when the
// entry the hint names in the object's exact dictionary holds the name
// itself and its value and the operand are one-digit ints under + or -, or
// floats under +, - or *: the result is computed without the host's
// operators and stored with PyDict_SetItem (whose watchers alone may run
// host code). 1 when
// done, 0 when nothing was done (the general update decides), -1 with an
// exception.
int qel_attr_inplace_dict_hint1(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                                PyObject *right);

// Augmented assignment of an attribute: reads it (through the FIELD slot
// when given), folds it with each right operand in turn and writes the result
// back. Everything is borrowed. 0 or -1.
int qel_attr_inplace_cached(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                            PyObject *const *rights, Py_ssize_t n);

// `name op= right` with the right operand popped from the value stack (not
// popped when the name cannot be resolved). 0 or -1.
int qel_var_inplace_operand(QelEvalState *es, QelOperand op, PyObject *name);
