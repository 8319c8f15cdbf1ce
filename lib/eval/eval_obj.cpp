#include "eval/eval_obj.h"

#include "compat_313.h"
#include "eval/eval_cache.h"
#include "operator.h"
#include "stack.h"

PyObject *qel_frame_ns_error(PyObject *ns, const char *fmt) {
    PyErr_Format(PyExc_TypeError, fmt ? fmt : "frame namespace must be Namespace, got %R",
                 ns ? ns : Py_None);
    return nullptr;
}

// A load's value from a METHOD answer (r and found as the resolution gave
// them): 1 is the value itself; 0 is a method found on the class, which a
// load binds to the object as the host's lookup does, by its getter called
// with the object and its type.
static PyObject *attr_load_answer(int r, PyObject *obj, PyObject *found) {
    if (r < 0) return nullptr;
    if (r == 1) return found;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return found;
    PyObject *bound = get(found, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    Py_DECREF(found);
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
            return attr_load_answer(r, obj, found);
        }
        r = qel_resolve_named_attr_refill(obj, name, slot, &found);
    } else {
        r = qel_resolve_named_attr_cold(obj, name, slot, &found);
    }
    return attr_load_answer(r, obj, found);
}

PyObject *qel_attr_load_cold(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    if (slot->kind == QEL_CACHE_METHOD) return attr_load_method(slot, obj, name);
    // A FIELD slot already generic or megamorphic keeps its state.
    const bool settled = slot->kind == QEL_CACHE_FIELD && (slot->u.field.mode == QEL_FIELD_GENERIC ||
                                                           slot->u.field.mode == QEL_FIELD_MEGAMORPHIC);
    if (settled && slot->u.field.mode == QEL_FIELD_GENERIC) return PyObject_GetAttr(obj, name);
    uint32_t index = 0;
    QelFieldMode mode = qel_resolve_attr_location(slot, obj, name, &index);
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
    return attr_load_answer(r, obj, found);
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

int qel_attr_inplace_cached(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                            PyObject *const *rights, Py_ssize_t n) {
    // The object must outlive the host code the operators may run.
    Py_INCREF(obj);
    int rc;
    uint32_t index = 0;
    QelFieldMode mode = slot ? qel_resolve_attr_location(slot, obj, name, &index) : QEL_FIELD_GENERIC;
    PyObject *found = qel_field_peek(obj, mode, index);
    if (!found) {
        rc = attr_inplace_host(obj, name, op, rights, n);
        Py_DECREF(obj);
        return rc;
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
