#include "eval/eval_cache.h"

#include <structmember.h>

#include "property.h"

// The location a data descriptor found on the type gives: SLOT for a
// writable object member of a type the object's type derives from, with an
// offset that fits the slot's index; GENERIC otherwise.
static QelFieldMode field_member_location(PyTypeObject *tp, PyObject *descr, uint32_t *index) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return QEL_FIELD_GENERIC;
    PyMemberDescrObject *md = reinterpret_cast<PyMemberDescrObject *>(descr);
    PyMemberDef *m = md->d_member;
    if (m->type != Py_T_OBJECT_EX || (m->flags & (Py_READONLY | Py_RELATIVE_OFFSET))) {
        return QEL_FIELD_GENERIC;
    }
    if (!PyType_IsSubtype(tp, PyDescr_TYPE(descr))) return QEL_FIELD_GENERIC;
    if (m->offset < 1 || (uint64_t)m->offset > UINT32_MAX) return QEL_FIELD_GENERIC;
    *index = (uint32_t)m->offset;
    return QEL_FIELD_SLOT;
}

// Where the attribute lives, without touching any slot. Only types that use
// the host's generic attribute functions have locations. Any data descriptor
// other than a usable member decides the attribute itself, so it also gives
// GENERIC: reading the instance values would bypass it. So does a class
// attribute of a mutable type: that type can gain a __set__ later without the
// object's type changing its version tag, and would then decide the attribute.
// When the answer is GENERIC only because the type's shared keys lack the
// name, while they have room and the object's inline values are valid (the
// host's store into this object adds the name to them), *addable is set.
// For a `load` site, a property whose getter the load sites can call in
// their drive gives PROPERTY, the property in *property.
static QelFieldMode field_locate(PyObject *obj, PyObject *name, uint32_t *index, bool *addable,
                                 bool load, PyObject **property) {
    PyTypeObject *tp = Py_TYPE(obj);
    *addable = false;
    *property = nullptr;
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr) {
        return QEL_FIELD_GENERIC;
    }
    if (!PyUnicode_CheckExact(name)) return QEL_FIELD_GENERIC;
    PyObject *descr = _PyType_Lookup(tp, name);
    if (descr) {
        PyTypeObject *dt = Py_TYPE(descr);
        if (dt->tp_descr_set) {
            if (load && qel_property_getter_demand(descr)) {
                *property = descr;
                return QEL_FIELD_PROPERTY;
            }
            return field_member_location(tp, descr, index);
        }
        if (!PyType_HasFeature(dt, Py_TPFLAGS_IMMUTABLETYPE)) return QEL_FIELD_GENERIC;
    }
    if (!qel_type_has_inline_values(tp)) return QEL_FIELD_GENERIC;
    if (qel_type_value_index(tp, name, index)) return QEL_FIELD_INSTANCE_VALUE;
    *addable = qel_type_keys_have_room(tp) && _PyObject_InlineValues(obj)->valid;
    return QEL_FIELD_GENERIC;
}

// Makes the slot a FIELD slot of the given mode for no type (GENERIC,
// MEGAMORPHIC or PENDING), with `misses` as given.
static inline void field_slot_typeless(QelCacheSlot *slot, QelFieldMode mode, uint8_t misses) {
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_FIELD;
    slot->u.field.mode = mode;
    slot->u.field.misses = misses;
}

// Whether a mode is a place the load and store paths read and write.
static inline bool field_mode_is_place(QelFieldMode mode) {
    return mode == QEL_FIELD_INSTANCE_VALUE || mode == QEL_FIELD_SLOT;
}

// What a FIELD_POLY slot learns from an answer for a type it has no entry
// for: a place at a nonzero version tag replaces the type's entry for an
// older tag or joins the table; with the table full the slot turns
// megamorphic and frees it. Any other answer is served uncached and leaves
// the table as it is, so a type without a place, or one whose tag cannot be
// assigned, costs only itself the resolution.
static void field_poly_learn(QelCacheSlot *slot, PyTypeObject *tp, QelFieldMode mode,
                             uint32_t ix) {
    if (!field_mode_is_place(mode)) return;
    if (!tp->tp_version_tag) (void)PyUnstable_Type_AssignVersionTag(tp);
    if (!tp->tp_version_tag) return;
    QelFieldPolyCache &p = slot->u.field_poly;
    uint32_t i = 0;
    while (i < p.count && p.entries[i].type != tp) i++;
    if (i == QEL_FIELD_POLY_ENTRIES) {
        PyMem_Free(p.entries);
        field_slot_typeless(slot, QEL_FIELD_MEGAMORPHIC, 0);
        return;
    }
    p.entries[i] = QelFieldPolyEntry{tp, tp->tp_version_tag, ix, mode};
    if (i == p.count) p.count++;
}

// Turns a FIELD slot that places the attribute for another type into a
// FIELD_POLY slot holding that entry and the new one (tp at its nonzero
// tag). False, the slot unchanged, when the table cannot be allocated.
static bool field_poly_start(QelCacheSlot *slot, PyTypeObject *tp, QelFieldMode mode,
                             uint32_t ix) {
    auto *entries = static_cast<QelFieldPolyEntry *>(
        PyMem_Calloc(QEL_FIELD_POLY_ENTRIES, sizeof(QelFieldPolyEntry)));
    if (!entries) return false;
    const QelFieldCache old = slot->u.field;
    entries[0] = QelFieldPolyEntry{old.type, (uint32_t)old.type_version, old.index, old.mode};
    entries[1] = QelFieldPolyEntry{tp, tp->tp_version_tag, ix, mode};
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_FIELD_POLY;
    slot->u.field_poly.entries = entries;
    slot->u.field_poly.count = 2;
    return true;
}

QelFieldMode qel_resolve_attr_location_cold(PyObject *obj, PyObject *name, QelCacheSlot *slot,
                                            uint32_t *index, bool store, bool load) {
    uint32_t ix = 0;
    bool addable = false;
    PyObject *property = nullptr;
    QelFieldMode mode = field_locate(obj, name, &ix, &addable, load, &property);
    *index = ix;
    if (!slot) return mode;
    if (slot->kind == QEL_CACHE_FIELD_POLY) {
        field_poly_learn(slot, Py_TYPE(obj), mode, ix);
        return mode;
    }
    // A megamorphic slot is never refilled and a generic one stays generic.
    if (slot->kind == QEL_CACHE_FIELD && (slot->u.field.mode == QEL_FIELD_MEGAMORPHIC ||
                                          slot->u.field.mode == QEL_FIELD_GENERIC)) {
        return mode;
    }
    PyTypeObject *tp = Py_TYPE(obj);
    // A pending slot counts its runs without a place as misses; an entry
    // for another type (or an older version) is a miss.
    const bool pending = slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == QEL_FIELD_PENDING;
    const bool miss = slot->kind == QEL_CACHE_FIELD && !pending &&
                      (slot->u.field.type != tp || slot->u.field.type_version != tp->tp_version_tag);
    const uint8_t misses = (miss || pending) ? slot->u.field.misses : 0;
    if (mode == QEL_FIELD_GENERIC) {
        // A store that is about to add the name to the shared keys leaves the
        // site to resolve again, where the name will then have its place;
        // after eight such runs in a row without a place (a new class each
        // time), the next settles it as generic.
        if (store && addable && !((miss || pending) && misses >= 7)) {
            field_slot_typeless(slot, QEL_FIELD_PENDING, (miss || pending) ? misses + 1 : 0);
            return mode;
        }
        field_slot_typeless(slot, QEL_FIELD_GENERIC, 0);
        return mode;
    }
    if (!tp->tp_version_tag) (void)PyUnstable_Type_AssignVersionTag(tp);
    if (!tp->tp_version_tag) {
        *slot = QelCacheSlot{};
        return mode;
    }
    // A place for a second type while the slot places the attribute for
    // another: both are kept in a table.
    if (miss && slot->u.field.type != tp && field_mode_is_place(slot->u.field.mode) &&
        field_mode_is_place(mode) && field_poly_start(slot, tp, mode, ix)) {
        return mode;
    }
    if (miss && misses >= 7) {
        field_slot_typeless(slot, QEL_FIELD_MEGAMORPHIC, 0);
        return mode;
    }
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_FIELD;
    slot->u.field.type = tp;
    slot->u.field.type_version = tp->tp_version_tag;
    slot->u.field.mode = mode;
    slot->u.field.misses = miss ? misses + 1 : misses;
    slot->u.field.index = ix;
    slot->u.field.descr = property;
    return mode;
}

int field_instance_value_store(PyObject *obj, uint32_t index, PyObject *value) {
    if (!qel_type_has_inline_values(Py_TYPE(obj))) return 0;
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) && qel_managed_dict_peek(obj)) return 0;
    PyDictValues *values = _PyObject_InlineValues(obj);
    if (!values->valid || index >= values->capacity) return 0;
    PyObject *old = values->values[index];
    values->values[index] = value;
    if (old) {
        Py_DECREF(old);
    } else {
        qel_inline_values_added(values, index);
    }
    return 1;
}
