#include "eval/eval_item.h"

#include "operator.h"
#include "ref.h"

// The index an exact int key gives into a sequence of `len` items: negative
// keys count from the end. False when the key is not an exact int of at most
// 63 bits or the index lies outside the sequence. Raises nothing.
static bool item_index(PyObject *key, Py_ssize_t len, Py_ssize_t *index) {
    if (!PyLong_CheckExact(key)) return false;
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (overflow) return false;
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (i < 0) i += len;
    if (i < 0 || i >= len) return false;
    *index = (Py_ssize_t)i;
    return true;
}

// True when the key is an exact int that fits in 63 bits: the operands a list
// or tuple body serves.
static bool item_key_small_int(PyObject *key) {
    if (!PyLong_CheckExact(key)) return false;
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
    (void)i;
    return overflow == 0;
}

void qel_elector_set_key_error(PyObject *key) {
    // The key goes in a one-tuple, so that a tuple key is not taken for the
    // exception's arguments.
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
}

QelItemCode qel_item_dict_load(PyObject *container, PyObject *key, PyObject **out) {
    if (!PyDict_CheckExact(container)) return QEL_ITEM_MISS;
    // The key's __hash__ and __eq__ may run host code.
    Py_INCREF(container);
    Py_INCREF(key);
    int found = PyDict_GetItemRef(container, key, out);
    if (found == 0) qel_elector_set_key_error(key);
    Py_DECREF(key);
    Py_DECREF(container);
    return found > 0 ? QEL_ITEM_HIT : QEL_ITEM_ERROR;
}

QelItemCode qel_item_list_load(PyObject *container, PyObject *key, PyObject **out) {
    if (!PyList_CheckExact(container) || !item_key_small_int(key)) return QEL_ITEM_MISS;
    Py_ssize_t i;
    if (!item_index(key, PyList_GET_SIZE(container), &i)) return QEL_ITEM_DECLINE;
    *out = Py_NewRef(PyList_GET_ITEM(container, i));
    return QEL_ITEM_HIT;
}

QelItemCode qel_item_tuple_load(PyObject *container, PyObject *key, PyObject **out) {
    if (!PyTuple_CheckExact(container) || !item_key_small_int(key)) return QEL_ITEM_MISS;
    Py_ssize_t i;
    if (!item_index(key, PyTuple_GET_SIZE(container), &i)) return QEL_ITEM_DECLINE;
    *out = Py_NewRef(PyTuple_GET_ITEM(container, i));
    return QEL_ITEM_HIT;
}

QelItemCode qel_item_dict_store(PyObject *container, PyObject *key, PyObject *value) {
    if (!PyDict_CheckExact(container)) return QEL_ITEM_MISS;
    int rc = PyDict_SetItem(container, key, value);
    Py_DECREF(value);
    return rc < 0 ? QEL_ITEM_ERROR : QEL_ITEM_HIT;
}

QelItemCode qel_item_list_store(PyObject *container, PyObject *key, PyObject *value) {
    if (!PyList_CheckExact(container) || !item_key_small_int(key)) return QEL_ITEM_MISS;
    Py_ssize_t i;
    if (!item_index(key, PyList_GET_SIZE(container), &i)) return QEL_ITEM_DECLINE;
    PyObject *old = PyList_GET_ITEM(container, i);
    PyList_SET_ITEM(container, i, value);
    Py_DECREF(old);
    return QEL_ITEM_HIT;
}

// Makes the slot an ITEM slot holding `body` (NULL: none, megamorphic), with
// fresh counters.
static void item_install(QelCacheSlot *slot, QelItemBody body, bool have) {
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_ITEM;
    slot->u.item.fn = body;
    slot->u.item.election =
        QelElection{0, have ? (uint8_t)QEL_ELECTOR_ELECTED : (uint8_t)QEL_ELECTOR_MEGAMORPHIC, 0};
}

// Counts one protocol run; when the count wraps the slot becomes empty.
static void item_tick(QelCacheSlot *slot) {
    if (!slot || slot->kind != QEL_CACHE_ITEM) return;
    if (++slot->u.item.election.ticks == 0) *slot = QelCacheSlot{};
}

void qel_item_miss(QelCacheSlot *slot) {
    if (!slot || slot->kind != QEL_CACHE_ITEM) return;
    QelElection &e = slot->u.item.election;
    if (++e.misses >= 8) {
        e.misses = 0;
        e.mode = QEL_ELECTOR_MEGAMORPHIC;
        e.ticks = 0;
        slot->u.item.fn.load = nullptr;
    }
}

PyObject *qel_item_load_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key) {
    item_tick(slot);
    return PyObject_GetItem(container, key);
}

PyObject *qel_item_load_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key) {
    PyObject *res = qel_item_load_protocol(slot, container, key);
    Py_DECREF(container);
    Py_DECREF(key);
    return res;
}

int qel_item_store_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key,
                            PyObject *value) {
    item_tick(slot);
    int rc = PyObject_SetItem(container, key, value);
    Py_DECREF(value);
    return rc;
}

int qel_item_store_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key,
                                 PyObject *value) {
    int rc = qel_item_store_protocol(slot, container, key, value);
    Py_DECREF(container);
    Py_DECREF(key);
    return rc;
}

// Folds `value` (owned) with each right operand in turn: ((v op r1) op r2)...
// Returns the owned result, or NULL; the value is consumed either way.
static PyObject *item_fold(PyObject *value, int op, PyObject *const *rights, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *pair[2] = {value, rights[i]};
        PyObject *next = qel_inplace_reduce(op, pair, 2);
        Py_DECREF(value);
        if (!next) return nullptr;
        value = next;
    }
    return value;
}

int qel_item_inplace_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                              PyObject *const *rights, Py_ssize_t n) {
    item_tick(slot);
    // The operands stay alive across the host code the get, the operators and
    // the set may run.
    Py_INCREF(container);
    Py_INCREF(key);
    int rc = -1;
    PyObject *value = PyObject_GetItem(container, key);
    if (value) {
        PyObject *res = item_fold(value, op, rights, n);
        if (res) {
            rc = PyObject_SetItem(container, key, res);
            Py_DECREF(res);
        }
    }
    Py_DECREF(key);
    Py_DECREF(container);
    return rc;
}

int qel_item_inplace_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                                   PyObject *right) {
    int rc = qel_item_inplace_protocol(slot, container, key, op, &right, 1);
    Py_DECREF(container);
    Py_DECREF(key);
    return rc;
}

// The load body that serves the operands' exact types, or NULL.
static QelItemLoadBody item_select_load(PyObject *container, PyObject *key) {
    if (PyDict_CheckExact(container)) return qel_item_dict_load;
    if (item_key_small_int(key)) {
        if (PyList_CheckExact(container)) return qel_item_list_load;
        if (PyTuple_CheckExact(container)) return qel_item_tuple_load;
    }
    return nullptr;
}

static QelItemStoreBody item_select_store(PyObject *container, PyObject *key) {
    if (PyDict_CheckExact(container)) return qel_item_dict_store;
    if (PyList_CheckExact(container) && item_key_small_int(key)) return qel_item_list_store;
    return nullptr;
}

// Runs a freshly selected body with the result mapping of the inline entry
// points; `slot` (or none) takes the miss and the protocol's run count.
static PyObject *item_run_load(QelCacheSlot *slot, QelItemLoadBody body, PyObject *container,
                               PyObject *key) {
    PyObject *out = nullptr;
    int code = body(container, key, &out);
    int base = code & ~QEL_ITEM_HELD;
    if (base == QEL_ITEM_HIT) {
        if (out) return out;
        PyErr_SetString(PyExc_SystemError, "item load body hit without a value");
        return nullptr;
    }
    if (base == QEL_ITEM_ERROR) return nullptr;
    if (base == QEL_ITEM_MISS) qel_item_miss(slot);
    if (code & QEL_ITEM_HELD) return qel_item_load_protocol_held(slot, container, key);
    return qel_item_load_protocol(slot, container, key);
}

static int item_run_store(QelCacheSlot *slot, QelItemStoreBody body, PyObject *container,
                          PyObject *key, PyObject *value) {
    int code = body(container, key, value);
    int base = code & ~QEL_ITEM_HELD;
    if (base == QEL_ITEM_HIT) return 0;
    if (base == QEL_ITEM_ERROR) return -1;
    if (base == QEL_ITEM_MISS) qel_item_miss(slot);
    if (code & QEL_ITEM_HELD) return qel_item_store_protocol_held(slot, container, key, value);
    return qel_item_store_protocol(slot, container, key, value);
}

PyObject *qel_item_load_cold(QelCacheSlot *slot, PyObject *container, PyObject *key) {
    if (slot && slot->kind == QEL_CACHE_ITEM) return qel_item_load_protocol(slot, container, key);
    QelItemLoadBody body = item_select_load(container, key);
    if (slot) {
        QelItemBody b;
        b.load = body;
        item_install(slot, b, body != nullptr);
    }
    if (!body) return qel_item_load_protocol(slot, container, key);
    return item_run_load(slot, body, container, key);
}

int qel_item_store_cold(QelCacheSlot *slot, PyObject *container, PyObject *key, PyObject *value) {
    if (slot && slot->kind == QEL_CACHE_ITEM) {
        return qel_item_store_protocol(slot, container, key, value);
    }
    QelItemStoreBody body = item_select_store(container, key);
    if (slot) {
        QelItemBody b;
        b.store = body;
        item_install(slot, b, body != nullptr);
    }
    if (!body) return qel_item_store_protocol(slot, container, key, value);
    return item_run_store(slot, body, container, key, value);
}

// The element an in-place site would update, borrowed: an exact list's item
// at an exact int key of at most 63 bits in range, or an exact dict's value.
// 1 with the element, 0 when there is none (absent key included), -1 when the
// dict lookup raised (a key's __hash__ or __eq__): that error propagates.
static int item_inplace_peek(PyObject *container, PyObject *key, PyObject **elem) {
    if (PyList_CheckExact(container)) {
        Py_ssize_t i;
        if (!item_index(key, PyList_GET_SIZE(container), &i)) return 0;
        *elem = PyList_GET_ITEM(container, i);
        return 1;
    }
    if (PyDict_CheckExact(container)) {
        *elem = PyDict_GetItemWithError(container, key);
        if (*elem) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    return 0;
}

// The in-place body for the element and the single right operand, or NULL.
// Only the right operand's size is tested; a wide element is the body's to
// decline.
static QelItemInplaceBody item_select_inplace(PyObject *elem, int op, PyObject *right) {
    if ((unsigned)op >= QEL_OPERAND_COUNT) return nullptr;
    long long b;
    if (PyLong_CheckExact(elem) && qel_long_as_ll(right, &b)) {
        return qel_item_inplace_int_bodies[op];
    }
    if (PyFloat_CheckExact(elem) && PyFloat_CheckExact(right)) {
        return qel_item_inplace_float_bodies[op];
    }
    if (op == QEL_OPERAND_ADD && PyUnicode_CheckExact(elem) && PyUnicode_CheckExact(right)) {
        return qel_item_inplace_str_add;
    }
    return nullptr;
}

int qel_item_inplace_after(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                           PyObject *right, int code) {
    int base = code & ~QEL_ITEM_HELD;
    if (base == QEL_ITEM_HIT) return 0;
    if (base == QEL_ITEM_ERROR) return -1;
    if (base == QEL_ITEM_MISS) qel_item_miss(slot);
    if (code & QEL_ITEM_HELD) return qel_item_inplace_protocol_held(slot, container, key, op, right);
    return qel_item_inplace_protocol(slot, container, key, op, &right, 1);
}

// Classifies the element and right operand (only for a single right operand),
// installs the choice (or none, megamorphic) and runs it. The operands are
// held across the classification, whose dict lookup may run host code.
int qel_item_inplace_cold(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                          PyObject *const *rights, Py_ssize_t n) {
    if (slot && slot->kind == QEL_CACHE_ITEM) {
        return qel_item_inplace_protocol(slot, container, key, op, rights, n);
    }
    Py_INCREF(container);
    Py_INCREF(key);
    int rc;
    QelItemInplaceBody body = nullptr;
    PyObject *elem = nullptr;
    int found = n == 1 ? item_inplace_peek(container, key, &elem) : 0;
    if (found < 0) {
        rc = -1;
    } else {
        if (found) body = item_select_inplace(elem, op, rights[0]);
        if (slot) {
            QelItemBody b;
            b.inplace = body;
            item_install(slot, b, body != nullptr);
        }
        if (body) {
            rc = qel_item_inplace_after(slot, container, key, op, rights[0],
                                        body(container, key, rights[0]));
        } else {
            rc = qel_item_inplace_protocol(slot, container, key, op, rights, n);
        }
    }
    Py_DECREF(key);
    Py_DECREF(container);
    return rc;
}

PyObject *qel_item_take(PyObject *container, PyObject *key) {
    Py_INCREF(container);
    Py_INCREF(key);
    PyObject *value = PyObject_GetItem(container, key);
    if (value && PyObject_DelItem(container, key) < 0) Py_CLEAR(value);
    Py_DECREF(key);
    Py_DECREF(container);
    return value;
}

int qel_item_clear(PyObject *container, PyObject *key) {
    Py_INCREF(container);
    Py_INCREF(key);
    int rc = PyObject_DelItem(container, key);
    Py_DECREF(key);
    Py_DECREF(container);
    return rc;
}

PyObject *qel_item_ref(PyObject *container, PyObject *key) {
    return QelItemRef_New(nullptr, container, key);
}
