// The ITEM inline cache: item bodies for exact dict, list and tuple
// containers, the cold functions that select and install them, the host
// protocol paths with their run counting, and the inline entry points the
// item opcodes call.
//
// An ITEM slot holds a body and the site's election counters. A body answers
// HIT, MISS (the operands are not what it serves), DECLINE (the protocol must
// decide, for example to raise the host's own error) or ERROR; 8 is added to
// the answer when the body still holds its own references to container and
// key, which the held protocol variants then release. Container, key and
// right operands are borrowed throughout; a stored value is consumed in every
// outcome.
#pragma once

#include "lib.h"

#include <array>

#include "bytecode.h"
#include "opcodes.h"

// The flag a body adds to its answer while it still holds container and key.
inline constexpr int QEL_ITEM_HELD = 8;

// Counts one miss on an ITEM slot; the 8th miss leaves the slot megamorphic
// and bodiless, so the site takes the protocol from then on.
void qel_item_miss(QelCacheSlot *slot);

// Cold entry points: select a body from the operands' exact types, install it
// (or none, megamorphic) when there is a slot that is not an ITEM slot yet,
// then run it or the protocol. An ITEM slot goes straight to the protocol.
PyObject *qel_item_load_cold(QelCacheSlot *slot, PyObject *container, PyObject *key);
int qel_item_store_cold(QelCacheSlot *slot, PyObject *container, PyObject *key, PyObject *value);
int qel_item_inplace_cold(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                          PyObject *const *rights, Py_ssize_t n);

// The host protocol; each run is counted in the ITEM slot's ticks, and the
// wrap of the count (every 256 runs) empties the slot so the site selects
// again. The held variants also release one reference to container and key.
PyObject *qel_item_load_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key);
PyObject *qel_item_load_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key);
int qel_item_store_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key,
                            PyObject *value);
int qel_item_store_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key,
                                 PyObject *value);
int qel_item_inplace_protocol(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                              PyObject *const *rights, Py_ssize_t n);
int qel_item_inplace_protocol_held(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                                   PyObject *right);

// Get, then delete: the item as a new reference, or NULL (a failing delete
// releases the value).
PyObject *qel_item_take(PyObject *container, PyObject *key);
// PyObject_DelItem holding its own references to both operands. 0 or -1.
int qel_item_clear(PyObject *container, PyObject *key);
// An ItemRef with the default name over container and key.
PyObject *qel_item_ref(PyObject *container, PyObject *key);

// Raises the KeyError of a missing dict key: its args are the one-tuple
// holding the key, as the host's own dict raises it.
void qel_elector_set_key_error(PyObject *key);

// The item bodies the cold functions select.
QelItemCode qel_item_dict_load(PyObject *container, PyObject *key, PyObject **out);
QelItemCode qel_item_list_load(PyObject *container, PyObject *key, PyObject **out);
QelItemCode qel_item_tuple_load(PyObject *container, PyObject *key, PyObject **out);
QelItemCode qel_item_dict_store(PyObject *container, PyObject *key, PyObject *value);
QelItemCode qel_item_list_store(PyObject *container, PyObject *key, PyObject *value);

// The answer of the element lookup of the in-place bodies.
enum QelItemCell : int {
    QEL_ITEM_CELL_FOUND = 0,
    QEL_ITEM_CELL_DECLINE = 1,
    QEL_ITEM_CELL_MISS = 2,
    QEL_ITEM_CELL_ERROR = 3,
};

// Finds the element an in-place body updates: an exact list at an exact int
// key of at most 63 bits (index >= 0, nothing held), or an exact dict (index
// -1; one reference each to container and key is held from here until the
// body answers, and released on ERROR). The element is borrowed.
QelItemCell qel_item_inplace_cell(PyObject *container, PyObject *key, PyObject **elem,
                                  Py_ssize_t *index);
// Releases what the dict path of qel_item_inplace_cell holds (index < 0).
void qel_item_inplace_release(PyObject *container, PyObject *key, Py_ssize_t index);

// The in-place bodies by operator (NULL: none), and the str concatenation
// body chosen for ADD.
using QelItemInplaceTable = std::array<QelItemInplaceBody, QEL_OPERAND_COUNT>;
extern const QelItemInplaceTable qel_item_inplace_int_bodies, qel_item_inplace_float_bodies;
QelItemCode qel_item_inplace_str_add(PyObject *container, PyObject *key, PyObject *right);

// Finishes an in-place run whose body answered `code` (not HIT) as the run
// operation does: ERROR is -1; a miss is counted; MISS and DECLINE then run
// the protocol (the held variant when the body still holds its operands).
int qel_item_inplace_after(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                           PyObject *right, int code);

// The index of a compact exact int key into an exact list, negative keys
// counting from the end; false for anything else or outside the list. What
// the list bodies answer for these operands, without a call.
static inline bool qel_item_list_index(PyObject *container, PyObject *key, Py_ssize_t *index) {
    if (!PyList_CheckExact(container) || !PyLong_CheckExact(key)) return false;
    const PyLongObject *k = reinterpret_cast<const PyLongObject *>(key);
    Py_ssize_t len = PyList_GET_SIZE(container);
    // Zero or one positive digit (sign bits 1 or 0, digit count at most 1):
    // the index is the digit, with no sign to apply.
    if (k->long_value.lv_tag <= ((uintptr_t)1 << _PyLong_NON_SIZE_BITS)) [[likely]] {
        size_t u = k->long_value.ob_digit[0];
        if (u >= (size_t)len) return false;
        *index = (Py_ssize_t)u;
        return true;
    }
    if (!PyUnstable_Long_IsCompact(k)) return false;
    // A negative compact key counts from the end.
    Py_ssize_t i = PyUnstable_Long_CompactValue(k);
    if (i >= 0 || i + len < 0) return false;
    *index = i + len;
    return true;
}

// The inline entry points of the item opcodes: an exact list under a compact
// int in range is answered inline where the list body would answer it (no
// slot, whose cold path selects that body, or a slot holding it); a body held
// by an ITEM slot runs directly; everything else goes to the cold function.
static inline PyObject *qel_item_load(QelCacheSlot *slot, PyObject *container, PyObject *key) {
    Py_ssize_t i;
    if ((!slot || (slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.load == qel_item_list_load)) &&
        qel_item_list_index(container, key, &i)) {
        return Py_NewRef(PyList_GET_ITEM(container, i));
    }
    if (slot && slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.load) {
        PyObject *out = nullptr;
        int code = slot->u.item.fn.load(container, key, &out);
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
    return qel_item_load_cold(slot, container, key);
}

static inline int qel_item_store(QelCacheSlot *slot, PyObject *container, PyObject *key,
                                 PyObject *value) {
    Py_ssize_t i;
    if ((!slot ||
         (slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.store == qel_item_list_store)) &&
        qel_item_list_index(container, key, &i)) {
        PyObject *old = PyList_GET_ITEM(container, i);
        PyList_SET_ITEM(container, i, value);
        Py_DECREF(old);
        return 0;
    }
    if (slot && slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.store) {
        int code = slot->u.item.fn.store(container, key, value);
        int base = code & ~QEL_ITEM_HELD;
        if (base == QEL_ITEM_HIT) return 0;
        if (base == QEL_ITEM_ERROR) return -1;
        if (base == QEL_ITEM_MISS) qel_item_miss(slot);
        if (code & QEL_ITEM_HELD) return qel_item_store_protocol_held(slot, container, key, value);
        return qel_item_store_protocol(slot, container, key, value);
    }
    return qel_item_store_cold(slot, container, key, value);
}

static inline int qel_item_inplace(QelCacheSlot *slot, PyObject *container, PyObject *key, int op,
                                   PyObject *const *rights, Py_ssize_t n) {
    if (n == 1 && slot && slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.inplace) {
        int code = slot->u.item.fn.inplace(container, key, rights[0]);
        int base = code & ~QEL_ITEM_HELD;
        if (base == QEL_ITEM_HIT) return 0;
        if (base == QEL_ITEM_ERROR) return -1;
        if (base == QEL_ITEM_MISS) qel_item_miss(slot);
        if (code & QEL_ITEM_HELD) {
            return qel_item_inplace_protocol_held(slot, container, key, op, rights[0]);
        }
        return qel_item_inplace_protocol(slot, container, key, op, rights, n);
    }
    return qel_item_inplace_cold(slot, container, key, op, rights, n);
}
