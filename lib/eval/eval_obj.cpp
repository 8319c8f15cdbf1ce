#include "eval/eval_obj.h"

#include "compat_313.h"
#include "eval/eval_cache.h"
#include "eval/el_method.h"
#include "operator.h"
#include "ref.h"
#include "stack.h"

PyObject *qel_var_peek_module(PyObject *o, PyObject *name) {
    QelModuleNamespace *m = reinterpret_cast<QelModuleNamespace *>(o);
    PyObject *binds = m->core.binds;
    if (!PyUnicode_CheckExact(name) || !binds || !PyDict_CheckExact(binds) ||
        !qel_dict_has_str_keys_only(binds))
        return nullptr;
    PyObject *cell = PyDict_GetItemWithError(binds, name);
    if (cell) {
        if (Py_IS_TYPE(cell, &QelRefType) || Py_IS_TYPE(cell, &QelConstantRefType))
            return reinterpret_cast<QelRef *>(cell)->obj;
        return nullptr;
    }
    PyObject *builtins = m->builtins;
    if (!builtins || !PyDict_CheckExact(builtins) || !qel_dict_has_str_keys_only(builtins))
        return nullptr;
    return PyDict_GetItemWithError(builtins, name);
}

PyObject *qel_frame_ns_error(PyObject *ns, const char *fmt) {
    PyErr_Format(PyExc_TypeError, fmt ? fmt : "frame namespace must be Namespace, got %R",
                 ns ? ns : Py_None);
    return nullptr;
}

void qel_attr_error_context(PyObject **exc, PyObject *obj, PyObject *name) {
    PyObject *e = *exc;
    if (!e || !PyErr_GivenExceptionMatches(e, PyExc_AttributeError)) return;
    PyAttributeErrorObject *ae = reinterpret_cast<PyAttributeErrorObject *>(e);
    if (ae->name || ae->obj) return;
    if (PyObject_SetAttrString(e, "name", name) < 0 || PyObject_SetAttrString(e, "obj", obj) < 0) {
        Py_DECREF(e);
        *exc = PyErr_GetRaisedException();
    }
}

// A failed load's error as the host's attribute read leaves it: the
// resolution calls a descriptor's getter itself, as the host's method lookup
// does, which leaves an AttributeError as it is.
[[gnu::cold]] static void attr_load_failed(PyObject *obj, PyObject *name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *exc = PyErr_GetRaisedException();
    qel_attr_error_context(&exc, obj, name);
    PyErr_SetRaisedException(exc);
}

// A load's value from a METHOD answer (r and found as the resolution gave
// them): 1 is the value itself; 0 is a method found on the class, which a
// load binds to the object as the host's lookup does, by its getter called
// with the object and its type. NULL with the error the host's attribute
// read of `name` gives.
static PyObject *attr_load_answer(int r, PyObject *obj, PyObject *name, PyObject *found) {
    if (r < 0) {
        attr_load_failed(obj, name);
        return nullptr;
    }
    if (r == 1) return found;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return found;
    PyObject *bound = get(found, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    Py_DECREF(found);
    if (!bound) attr_load_failed(obj, name);
    return bound;
}

// A METHOD entry of a load site: its hit when it answers, else the
// resolution that refills it (counting a miss for another type).
static PyObject *attr_load_method(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    PyObject *found = nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    QelMethodCache &m = slot->u.method;
    int r;
    if (m.mode != QEL_METHOD_MEGAMORPHIC && method_guard_ok(m, tp)) {
        r = method_slot_hit(slot, obj, tp, name, &found);
        if (r != -2) {
            if (r >= 0 && slot->kind == QEL_CACHE_METHOD) slot->u.method.misses = 0;
            return attr_load_answer(r, obj, name, found);
        }
        r = qel_resolve_named_attr_refill(obj, name, slot, &found);
    } else {
        r = qel_resolve_named_attr_cold(obj, name, slot, &found);
    }
    // A megamorphic entry caches nothing more: the site takes the host's
    // lookup from then on, as a generic FIELD slot does (final as well).
    if (slot->kind == QEL_CACHE_METHOD && slot->u.method.mode == QEL_METHOD_MEGAMORPHIC) {
        *slot = QelCacheSlot{};
        slot->kind = QEL_CACHE_FIELD;
        slot->u.field.mode = QEL_FIELD_GENERIC;
    }
    return attr_load_answer(r, obj, name, found);
}

PyObject *qel_attr_load_cold(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    if (slot->kind == QEL_CACHE_METHOD) return attr_load_method(slot, obj, name);
    // A FIELD slot already generic or megamorphic keeps its state.
    const bool settled = slot->kind == QEL_CACHE_FIELD && (slot->u.field.mode == QEL_FIELD_GENERIC ||
                                                           slot->u.field.mode == QEL_FIELD_MEGAMORPHIC);
    if (settled && slot->u.field.mode == QEL_FIELD_GENERIC) return PyObject_GetAttr(obj, name);
    uint32_t index = 0;
    QelFieldMode mode = qel_resolve_attr_location(slot, obj, name, &index, false, true);
    PyObject *v = qel_field_peek(obj, mode, index);
    if (v) return Py_NewRef(v);
    if (settled || mode != QEL_FIELD_GENERIC || slot->kind != QEL_CACHE_FIELD ||
        slot->u.field.mode != QEL_FIELD_GENERIC) {
        return PyObject_GetAttr(obj, name);
    }
    // The instance holds no place for the name: the slot is given to a
    // METHOD entry, which keeps a class attribute or the fact that the
    // attribute lives in the instance's dictionary. When the resolution
    // keeps nothing, the slot is generic again, as the FIELD resolution
    // left it.
    *slot = QelCacheSlot{};
    PyObject *found = nullptr;
    int r = qel_resolve_named_attr_cold(obj, name, slot, &found);
    if (slot->kind == QEL_CACHE_EMPTY) {
        slot->kind = QEL_CACHE_FIELD;
        slot->u.field.mode = QEL_FIELD_GENERIC;
    }
    return attr_load_answer(r, obj, name, found);
}

// Folds `value` (owned) with each right operand: ((v op r1) op r2) ...; the
// value is consumed, the result owned (NULL on error).
static PyObject *attr_fold(PyObject *value, int op, PyObject *const *rights, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *pair[2] = {value, rights[i]};
        PyObject *next = qel_inplace_reduce(op, pair, 2);
        Py_DECREF(value);
        if (!next) return nullptr;
        value = next;
    }
    return value;
}

// The path without a slot: get, fold, set.
static int attr_inplace_host(PyObject *obj, PyObject *name, int op, PyObject *const *rights,
                             Py_ssize_t n) {
    PyObject *value = PyObject_GetAttr(obj, name);
    if (!value) return -1;
    PyObject *res = attr_fold(value, op, rights, n);
    if (!res) return -1;
    int rc = PyObject_SetAttr(obj, name, res);
    Py_DECREF(res);
    return rc;
}

// True when a FIELD slot describes obj's exact type at its current tag.
static inline bool attr_field_guard(const QelFieldCache &f, PyTypeObject *tp) {
    return f.type == tp && tp->tp_version_tag && f.type_version == tp->tp_version_tag;
}

// A dictionary hint for an in-place site whose FIELD resolution placed
// nothing: the type uses the host's generic attribute functions, the name
// has no data descriptor on the class (nor a class attribute whose type
// could become one), and the object keeps its attributes in a dictionary.
// For such a type the host reads and writes the attribute in that
// dictionary whenever it holds the name; the slot remembers the type at its
// tag. The slot is left as it is when any of this fails.
static void attr_dict_hint_fill(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr ||
        !PyUnicode_CheckExact(name) || !qel_instance_dict_peek(obj))
        return;
    if (!tp->tp_version_tag) (void)PyUnstable_Type_AssignVersionTag(tp);
    if (!tp->tp_version_tag) return;
    PyObject *descr = _PyType_Lookup(tp, name);
    if (descr && (Py_TYPE(descr)->tp_descr_set ||
                  !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_IMMUTABLETYPE)))
        return;
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_FIELD;
    slot->u.field.type = tp;
    slot->u.field.type_version = tp->tp_version_tag;
    slot->u.field.mode = QEL_FIELD_DICT_HINT;
}

// The value a combined, str-keyed dictionary holds at entry `hint` when that
// entry's key is `name` itself, borrowed; else NULL. Reading the entry runs
// no host code, where a lookup may compare keys.
static inline PyObject *attr_dict_hint_peek(PyObject *dict, PyObject *name, uint32_t hint) {
    PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values || !PyDict_CheckExact(dict)) return nullptr;
    QelSharedKeys *keys = reinterpret_cast<QelSharedKeys *>(d->ma_keys);
    if (keys->dk_kind != DICT_KEYS_UNICODE || static_cast<Py_ssize_t>(hint) >= keys->dk_nentries)
        return nullptr;
    QelSharedKeyEntry &e = qel_shared_key_entries(keys)[hint];
    return e.me_key == name ? e.me_value : nullptr;
}

// The entry of a combined, str-keyed dictionary whose key is `name` itself,
// among its first entries, for the next hint peek; the slot's old index
// stays when none is found.
static void attr_dict_hint_learn(QelFieldCache &f, PyObject *dict, PyObject *name) {
    PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values || !PyDict_CheckExact(dict)) return;
    QelSharedKeys *keys = reinterpret_cast<QelSharedKeys *>(d->ma_keys);
    if (keys->dk_kind != DICT_KEYS_UNICODE) return;
    QelSharedKeyEntry *entries = qel_shared_key_entries(keys);
    const Py_ssize_t n = keys->dk_nentries < 32 ? keys->dk_nentries : 32;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (entries[i].me_key == name) {
            f.index = static_cast<uint32_t>(i);
            return;
        }
    }
}

// The in-place operation through a dictionary hint: the value the instance
// dictionary holds is folded and stored back into it, as the host's get and
// set do for such a type. -2 (nothing done) when the slot does not describe
// the object's type, there is no dictionary, or it lacks the name (the host
// then decides, a class attribute or its error); else 0 or -1. The write
// back goes through the host when the fold changed the class or the
// dictionary.
static int attr_inplace_dict(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                             PyObject *const *rights, Py_ssize_t n) {
    QelFieldCache &f = slot->u.field;
    PyTypeObject *tp = Py_TYPE(obj);
    if (!attr_field_guard(f, tp)) return -2;
    PyObject *dict = qel_instance_dict_peek(obj);
    if (!dict) return -2;
    f.misses = 0;
    Py_INCREF(dict);
    // The entry the slot's index names holds the value when its key is the
    // name itself; else the dictionary is asked, and the index learnt.
    PyObject *current = attr_dict_hint_peek(dict, name, f.index);
    if (current) {
        Py_INCREF(current);
    } else {
        int found = PyDict_GetItemRef(dict, name, &current);
        if (found <= 0) {
            Py_DECREF(dict);
            return found < 0 ? -1 : -2;
        }
        if (slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == QEL_FIELD_DICT_HINT)
            attr_dict_hint_learn(slot->u.field, dict, name);
    }
    PyObject *res = attr_fold(current, op, rights, n);
    if (!res) {
        Py_DECREF(dict);
        return -1;
    }
    int rc;
    if (slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == QEL_FIELD_DICT_HINT &&
        Py_TYPE(obj) == tp && attr_field_guard(slot->u.field, tp) && qel_instance_dict_peek(obj) == dict) {
        rc = PyDict_SetItem(dict, name, res);
    } else {
        rc = PyObject_SetAttr(obj, name, res);
    }
    Py_DECREF(res);
    Py_DECREF(dict);
    return rc;
}

int qel_attr_inplace_dict_hint1(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                                PyObject *right) {
    QelFieldCache &f = slot->u.field;
    if (slot->kind != QEL_CACHE_FIELD || f.mode != QEL_FIELD_DICT_HINT ||
        !attr_field_guard(f, Py_TYPE(obj)))
        return 0;
    PyObject *dict = qel_instance_dict_peek(obj);
    if (!dict) return 0;
    PyObject *current = attr_dict_hint_peek(dict, name, f.index);
    if (!current) return 0;
    long long r;
    double d;
    const int k = qel_attr_number_step(current, right, op, &r, &d);
    if (!k) return 0;
    PyObject *res = k == 1 ? PyLong_FromLongLong(r) : PyFloat_FromDouble(d);
    if (!res) return -1;
    f.misses = 0;
    // The dictionary's watchers may run host code during the store.
    Py_INCREF(dict);
    int rc = PyDict_SetItem(dict, name, res);
    Py_DECREF(res);
    Py_DECREF(dict);
    return rc < 0 ? -1 : 1;
}

// `attr op= right` for an exact float attribute that only its place holds
// and an exact float right operand, for add, subtract and multiply: the
// float is rewritten in place, as the typed field bodies do, and no host
// code runs. Only for a member or an inline value of an object without a
// dictionary (a dictionary must see every change through its own
// operations). False, with nothing done, for anything else.
static inline bool attr_inplace_float_in_place(PyObject *obj, QelFieldMode mode, PyObject *found,
                                               int op, PyObject *right) {
    if (!qel_float_reusable(found)) return false;
    if (mode != QEL_FIELD_SLOT && (mode != QEL_FIELD_INSTANCE_VALUE || qel_field_dict_made(obj)))
        return false;
    long long unused;
    double r;
    if (qel_attr_number_step(found, right, op, &unused, &r) != 2) return false;
    reinterpret_cast<PyFloatObject *>(found)->ob_fval = r;
    return true;
}

int qel_attr_inplace_cached(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                            PyObject *const *rights, Py_ssize_t n) {
    // The object must outlive the host code the operators may run.
    Py_INCREF(obj);
    int rc;
    if (slot && slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == QEL_FIELD_DICT_HINT) {
        rc = attr_inplace_dict(slot, obj, name, op, rights, n);
        if (rc != -2) {
            Py_DECREF(obj);
            return rc;
        }
    }
    // A slot that is generic or megamorphic before the resolution stays so.
    const bool settled = slot && slot->kind == QEL_CACHE_FIELD &&
                         (slot->u.field.mode == QEL_FIELD_GENERIC ||
                          slot->u.field.mode == QEL_FIELD_MEGAMORPHIC);
    uint32_t index = 0;
    QelFieldMode mode = slot ? qel_resolve_attr_location(slot, obj, name, &index) : QEL_FIELD_GENERIC;
    PyObject *found = qel_field_peek(obj, mode, index);
    if (!found) {
        if (mode == QEL_FIELD_GENERIC && slot && !settled && slot->kind == QEL_CACHE_FIELD &&
            slot->u.field.mode == QEL_FIELD_GENERIC) {
            attr_dict_hint_fill(slot, obj, name);
            if (slot->u.field.mode == QEL_FIELD_DICT_HINT) {
                rc = attr_inplace_dict(slot, obj, name, op, rights, n);
                if (rc != -2) {
                    Py_DECREF(obj);
                    return rc;
                }
            }
        }
        rc = attr_inplace_host(obj, name, op, rights, n);
        Py_DECREF(obj);
        return rc;
    }
    if (n == 1 && attr_inplace_float_in_place(obj, mode, found, op, rights[0])) {
        Py_DECREF(obj);
        return 0;
    }
    PyTypeObject *tp = Py_TYPE(obj);
    uint64_t version = tp->tp_version_tag;
    PyObject *res = attr_fold(Py_NewRef(found), op, rights, n);
    if (!res) {
        Py_DECREF(obj);
        return -1;
    }
    // The operators may have changed the class; write directly only while the
    // slot still describes this object's type at the same version.
    bool same = slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == mode &&
                slot->u.field.type == Py_TYPE(obj) && Py_TYPE(obj) == tp &&
                slot->u.field.type_version == version && tp->tp_version_tag == version;
    if (same && mode == QEL_FIELD_SLOT) {
        PyObject **addr = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + index);
        PyObject *old = *addr;
        *addr = res;
        Py_XDECREF(old);
        rc = 0;
    } else if (same && mode == QEL_FIELD_INSTANCE_VALUE && field_instance_value_store(obj, index, res)) {
        rc = 0;
    } else {
        rc = PyObject_SetAttr(obj, name, res);
        Py_DECREF(res);
    }
    Py_DECREF(obj);
    return rc;
}

int qel_var_inplace_operand(QelEvalState *es, QelOperand op, PyObject *name) {
    PyObject *current = frame_ns_deref(es, name);
    if (!current) return -1;
    PyObject *right = qel_stack_pop_ref_fast(es->block);
    if (!right) {
        Py_DECREF(current);
        return -1;
    }
    PyObject *pair[2] = {current, right};
    PyObject *res = qel_inplace_reduce(op, pair, 2);
    Py_DECREF(current);
    Py_DECREF(right);
    if (!res) return -1;
    PyObject *ns = es->namespace_;
    int rc = qel_frame_ns_ok(ns) ? QelNamespace_Store(ns, name, res) : (qel_frame_ns_error(ns), -1);
    Py_DECREF(res);
    return rc;
}
