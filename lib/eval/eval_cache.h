// The FIELD inline cache of the attribute opcodes: where an attribute of an
// object lives (a member slot at a byte offset, or an entry of the object's
// inline values), guarded by the exact type and its version tag, and the
// inline load and store paths the attribute handlers take through it.
//
// A FIELD slot's `type` is not owned: the version tag guards it, since a type
// that changes or dies never has the same tag again.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "compat_313.h"

// Finds where `name` lives on `obj` and updates the slot (fill, miss count,
// a FIELD_POLY table once a place for a second type is found, megamorphic
// or generic retirement). Returns the mode with *index set (0 for
// GENERIC). `slot` may be NULL. Never fails. A `store` site whose name has no
// place yet only because the host's store it is about to make adds the name
// to the type's shared keys becomes PENDING rather than GENERIC, and finds
// the place on a later run. A `load` site whose name is a property the load
// sites can run the getter of becomes PROPERTY (no place; *index is 0).
QelFieldMode qel_resolve_attr_location_cold(PyObject *obj, PyObject *name, QelCacheSlot *slot,
                                            uint32_t *index, bool store = false,
                                            bool load = false);

// Stores `value` (stolen) at `index` of the object's inline values and
// returns 1: in place of the value there, which is released, or into the
// empty entry, which then joins the block's insertion order as a new
// attribute does in the host's store. Returns 0 and takes nothing when the
// block is unusable or a dictionary has been made for it (the dictionary
// must see every change through its own operations).
int field_instance_value_store(PyObject *obj, uint32_t index, PyObject *value);

// The entry of a FIELD_POLY slot for exactly `tp` at its current version:
// true with *mode and *index set. A type without a tag (0) never hits, since
// every entry was made at a nonzero tag.
static inline bool qel_field_poly_find(const QelCacheSlot *slot, PyTypeObject *tp,
                                       QelFieldMode *mode, uint32_t *index) {
    const QelFieldPolyCache &p = slot->u.field_poly;
    const uint32_t version = tp->tp_version_tag;
    for (uint32_t i = 0; i < p.count; i++) {
        const QelFieldPolyEntry &e = p.entries[i];
        if (e.type == tp && e.version == version) {
            *mode = e.mode;
            *index = e.index;
            return true;
        }
    }
    return false;
}

// The hit test of an attribute handler: the slot's mode and index when it is
// a FIELD slot for exactly the object's type at its current version (misses
// reset) or a FIELD_POLY slot with an entry for it, GENERIC for no slot or a
// generic FIELD slot, else the resolver's answer (`store` and `load` as it
// takes them).
static inline QelFieldMode qel_resolve_attr_location(QelCacheSlot *slot, PyObject *obj,
                                                     PyObject *name, uint32_t *index,
                                                     bool store = false, bool load = false) {
    if (!slot) return QEL_FIELD_GENERIC;
    if (slot->kind == QEL_CACHE_FIELD) {
        QelFieldCache &f = slot->u.field;
        if (f.mode == QEL_FIELD_GENERIC) return QEL_FIELD_GENERIC;
        PyTypeObject *tp = Py_TYPE(obj);
        if (f.mode != QEL_FIELD_MEGAMORPHIC && f.type == tp &&
            f.type_version == tp->tp_version_tag) {
            f.misses = 0;
            *index = f.index;
            return f.mode;
        }
    } else if (slot->kind == QEL_CACHE_FIELD_POLY) {
        QelFieldMode mode;
        if (qel_field_poly_find(slot, Py_TYPE(obj), &mode, index)) return mode;
    }
    return qel_resolve_attr_location_cold(obj, name, slot, index, store, load);
}

// The value at a location, borrowed, or NULL when the location is unusable or
// empty (the caller then takes the host path).
static inline PyObject *qel_field_peek(PyObject *obj, QelFieldMode mode, uint32_t index) {
    if (mode == QEL_FIELD_INSTANCE_VALUE) {
        PyDictValues *values = _PyObject_InlineValues(obj);
        if (values->valid && index < values->capacity) return values->values[index];
        return nullptr;
    }
    if (mode == QEL_FIELD_SLOT)
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + index);
    return nullptr;
}

// Attribute load through the FIELD cache: a new reference, or NULL with the
// host's error.
static inline PyObject *qel_field_load(QelCacheSlot *slot, PyObject *obj, PyObject *name) {
    uint32_t index = 0;
    QelFieldMode mode = qel_resolve_attr_location(slot, obj, name, &index);
    PyObject *v = qel_field_peek(obj, mode, index);
    if (v) return Py_NewRef(v);
    return PyObject_GetAttr(obj, name);
}

// Attribute store through the FIELD cache; the value is consumed. 0 or -1.
static inline int qel_field_store(QelCacheSlot *slot, PyObject *obj, PyObject *name,
                                  PyObject *value) {
    uint32_t index = 0;
    QelFieldMode mode = qel_resolve_attr_location(slot, obj, name, &index, true);
    if (mode == QEL_FIELD_SLOT) {
        PyObject **addr = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + index);
        PyObject *old = *addr;
        *addr = value;
        Py_XDECREF(old);
        return 0;
    }
    if (mode == QEL_FIELD_INSTANCE_VALUE && field_instance_value_store(obj, index, value)) return 0;
    int rc = PyObject_SetAttr(obj, name, value);
    Py_DECREF(value);
    return rc;
}
