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
