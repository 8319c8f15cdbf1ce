// The in-place item bodies an ITEM slot runs for `container[key] op= right`
// when the element and the right operand are two exact ints, two exact
// floats or (ADD) two exact strs: the new element is computed with the typed
// kernels and written straight back into the list's item array or the dict,
// rewriting the element object itself when nothing else holds it. Anything
// the kernels do not cover is answered MISS or DECLINE, and the caller runs
// the host protocol, which gives the host's own result or error.
#include "eval/eval_item.h"

#include "eval/el_bodies.h"
#include "operator.h"

QelItemCell qel_item_inplace_cell(PyObject *container, PyObject *key, PyObject **elem,
                                  Py_ssize_t *index) {
    *index = 0;
    if (PyList_CheckExact(container)) {
        long long i;
        if (!qel_long_as_ll(key, &i)) {
            return PyLong_CheckExact(key) ? QEL_ITEM_CELL_DECLINE : QEL_ITEM_CELL_MISS;
        }
        Py_ssize_t len = PyList_GET_SIZE(container);
        if (i < 0) i += len;
        if (i < 0 || i >= len) return QEL_ITEM_CELL_DECLINE;
        *elem = PyList_GET_ITEM(container, i);
        *index = (Py_ssize_t)i;
        return QEL_ITEM_CELL_FOUND;
    }
    if (PyDict_CheckExact(container)) {
        // The key's __hash__ and __eq__ may run host code: hold both operands
        // until the body answers.
        Py_INCREF(container);
        Py_INCREF(key);
        *index = -1;
        PyObject *found = PyDict_GetItemWithError(container, key);
        if (found) {
            *elem = found;
            return QEL_ITEM_CELL_FOUND;
        }
        if (!PyErr_Occurred()) return QEL_ITEM_CELL_DECLINE;
        qel_item_inplace_release(container, key, -1);
        return QEL_ITEM_CELL_ERROR;
    }
    return QEL_ITEM_CELL_MISS;
}

void qel_item_inplace_release(PyObject *container, PyObject *key, Py_ssize_t index) {
    if (index >= 0) return;
    Py_DECREF(key);
    Py_DECREF(container);
}

// A MISS or DECLINE answer; the dict path still holds container and key.
static inline QelItemCode item_answer(QelItemCode code, Py_ssize_t index) {
    return static_cast<QelItemCode>(index < 0 ? code | QEL_ITEM_HELD : code);
}

// The answer for a cell lookup that found no element.
static inline QelItemCode item_cell_answer(QelItemCell cell, Py_ssize_t index) {
    if (cell == QEL_ITEM_CELL_DECLINE) return item_answer(QEL_ITEM_DECLINE, index);
    return cell == QEL_ITEM_CELL_MISS ? QEL_ITEM_MISS : QEL_ITEM_ERROR;
}

// Puts the result in the element's place and releases what the cell holds.
// `res` is the element itself (rewritten, or unchanged) when it carries no
// reference of its own; otherwise a new reference the container takes over.
static QelItemCode item_inplace_store(PyObject *container, PyObject *key, Py_ssize_t index,
                                      PyObject *elem, PyObject *res) {
    if (!res) {
        qel_item_inplace_release(container, key, index);
        return QEL_ITEM_ERROR;
    }
    if (index >= 0) {
        if (res != elem) {
            PyList_SET_ITEM(container, index, res);
            Py_DECREF(elem);
        }
        return QEL_ITEM_HIT;
    }
    int rc = 0;
    if (res != elem) {
        rc = PyDict_SetItem(container, key, res);
        Py_DECREF(res);
    }
    qel_item_inplace_release(container, key, index);
    return rc < 0 ? QEL_ITEM_ERROR : QEL_ITEM_HIT;
}

// The int body of kernel K: the host's shared small int, else the element
// rewritten when only the container holds it and it has the digits, else a
// new int; true division always makes a new float.
template <QelElIntKernel K>
static QelItemCode item_inplace_int(PyObject *container, PyObject *key, PyObject *right) {
    PyObject *elem = nullptr;
    Py_ssize_t index;
    QelItemCell cell = qel_item_inplace_cell(container, key, &elem, &index);
    if (cell != QEL_ITEM_CELL_FOUND) return item_cell_answer(cell, index);
    if (!ElInt::is(elem) || !ElInt::is(right)) return item_answer(QEL_ITEM_MISS, index);
    long long a, b, r = 0;
    double d = 0.0;
    if (!qel_long_as_ll_digits(elem, &a) || !qel_long_as_ll_digits(right, &b)) {
        return item_answer(QEL_ITEM_DECLINE, index);
    }
    int k = K(a, b, &r, &d);
    if (k == 0) return item_answer(QEL_ITEM_DECLINE, index);
    PyObject *res;
    if (k == 2) {
        res = PyFloat_FromDouble(d);
    } else if (el_is_small(r)) {
        res = el_small_int(r);
        if (res != elem) Py_INCREF(res);
    } else if (qel_long_reusable(elem, r)) {
        qel_long_write(elem, r);
        res = elem;
    } else {
        res = PyLong_FromLongLong(r);
    }
    return item_inplace_store(container, key, index, elem, res);
}

// The float body of kernel K: the element rewritten when only the container
// holds it, else a new float.
template <QelElFloatKernel K>
static QelItemCode item_inplace_float(PyObject *container, PyObject *key, PyObject *right) {
    PyObject *elem = nullptr;
    Py_ssize_t index;
    QelItemCell cell = qel_item_inplace_cell(container, key, &elem, &index);
    if (cell != QEL_ITEM_CELL_FOUND) return item_cell_answer(cell, index);
    if (!ElFloat::is(elem) || !ElFloat::is(right)) return item_answer(QEL_ITEM_MISS, index);
    double r;
    if (!K(PyFloat_AS_DOUBLE(elem), PyFloat_AS_DOUBLE(right), &r)) {
        return item_answer(QEL_ITEM_DECLINE, index);
    }
    PyObject *res;
    if (qel_float_reusable(elem)) {
        reinterpret_cast<PyFloatObject *>(elem)->ob_fval = r;
        res = elem;
    } else {
        res = PyFloat_FromDouble(r);
    }
    return item_inplace_store(container, key, index, elem, res);
}

// String concatenation always makes a new string (the element is never
// appended to in place); an empty right operand leaves the element as it is.
QelItemCode qel_item_inplace_str_add(PyObject *container, PyObject *key, PyObject *right) {
    PyObject *elem = nullptr;
    Py_ssize_t index;
    QelItemCell cell = qel_item_inplace_cell(container, key, &elem, &index);
    if (cell != QEL_ITEM_CELL_FOUND) return item_cell_answer(cell, index);
    if (!PyUnicode_CheckExact(elem) || !PyUnicode_CheckExact(right)) {
        return item_answer(QEL_ITEM_MISS, index);
    }
    PyObject *res = PyUnicode_Concat(elem, right);
    if (res == elem) Py_DECREF(res);  // the container still holds it
    return item_inplace_store(container, key, index, elem, res);
}

// One named body per operator, stamped from the operator rows.
#define QEL_ITEM_INT_BODY(name, OP)                                                       \
    QelItemCode qel_item_inplace_int_##name(PyObject *c, PyObject *k, PyObject *r) {      \
        return item_inplace_int<el_ik_of_##name>(c, k, r);                               \
    }
#define QEL_ITEM_FLOAT_BODY(name, OP)                                                     \
    QelItemCode qel_item_inplace_float_##name(PyObject *c, PyObject *k, PyObject *r) {    \
        return item_inplace_float<qel_d_##name>(c, k, r);                                 \
    }
QEL_EL_INT_OPS(QEL_ITEM_INT_BODY)
QEL_EL_FLOAT_OPS(QEL_ITEM_FLOAT_BODY)
#undef QEL_ITEM_INT_BODY
#undef QEL_ITEM_FLOAT_BODY

// The body tables, from the same rows.
#define QEL_ITEM_INT_ROW(name, OP) t[QEL_OPERAND_##OP] = qel_item_inplace_int_##name;
#define QEL_ITEM_FLOAT_ROW(name, OP) t[QEL_OPERAND_##OP] = qel_item_inplace_float_##name;
const QelItemInplaceTable qel_item_inplace_int_bodies = [] {
    QelItemInplaceTable t{};
    QEL_EL_INT_OPS(QEL_ITEM_INT_ROW)
    return t;
}();
const QelItemInplaceTable qel_item_inplace_float_bodies = [] {
    QelItemInplaceTable t{};
    QEL_EL_FLOAT_OPS(QEL_ITEM_FLOAT_ROW)
    return t;
}();
#undef QEL_ITEM_INT_ROW
#undef QEL_ITEM_FLOAT_ROW
