#include "eval/el_method.h"

#include <cstddef>
#include <cstring>

#include "compat.h"
#include "owned.h"

// True for a class attribute whose type is a method descriptor: the host
// calls such an attribute with the receiver in front instead of binding it.
static inline bool is_plain_instance_method(PyObject *attr) {
    return PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR);
}

// True for a data descriptor: its type has a setter.
static inline bool descr_is_data(PyObject *attr) { return Py_TYPE(attr)->tp_descr_set != nullptr; }

// `name` in an instance dictionary, borrowed, or NULL (with an exception only
// when the lookup failed).
static inline PyObject *instance_dict_get(PyObject *dict, PyObject *name) {
    return PyDict_GetItemWithError(dict, name);
}

// The position of `name` among the type's shared keys, from the triple the
// slot keeps; the keys are scanned again, and the triple stored, when the
// keys object or its entry count differs. False when the type has no shared
// keys or they are of the general kind (no position can be known).
static bool method_values_index(QelMethodCache &m, PyTypeObject *type, PyObject *name,
                                uint32_t *ix) {
    QelSharedKeys *keys = qel_type_shared_keys(type);
    if (!keys || keys->dk_kind == DICT_KEYS_GENERAL) return false;
    if (keys != m.values_keys || static_cast<uint64_t>(keys->dk_nentries) != m.values_nentries) {
        uint32_t found = 0;
        m.value_ix = qel_type_value_index(type, name, &found) ? found : QEL_METHOD_NO_INDEX;
        m.values_keys = keys;
        m.values_nentries = static_cast<uint32_t>(keys->dk_nentries);
    }
    *ix = m.value_ix;
    return true;
}

PyObject *instance_attr_peek(PyObject *obj, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (qel_type_has_inline_values(tp) && _PyObject_InlineValues(obj)->valid) {
        uint32_t ix = 0;
        if (!qel_type_value_index(tp, name, &ix)) return nullptr;
        PyDictValues *values = _PyObject_InlineValues(obj);
        return ix < values->capacity ? values->values[ix] : nullptr;
    }
    PyObject *dict = qel_instance_dict_peek(obj);
    return dict ? instance_dict_get(dict, name) : nullptr;
}

// The instance's own value of the slot's name, borrowed: read from the inline
// values through the slot's triple when they are valid, else looked up.
// NULL when the instance has none (an exception set when a lookup failed).
static PyObject *method_instance_value(QelMethodCache &m, PyObject *obj, PyTypeObject *type,
                                       PyObject *name) {
    if (qel_type_has_inline_values(type) && _PyObject_InlineValues(obj)->valid) {
        uint32_t ix = QEL_METHOD_NO_INDEX;
        if (!method_values_index(m, type, name, &ix)) return nullptr;
        PyDictValues *values = _PyObject_InlineValues(obj);
        return ix != QEL_METHOD_NO_INDEX && ix < values->capacity ? values->values[ix] : nullptr;
    }
    return instance_attr_peek(obj, name);
}

int method_slot_hit(QelCacheSlot *slot, PyObject *obj, PyTypeObject *type, PyObject *name,
                    PyObject **out) {
    QelMethodCache &m = slot->u.method;
    *out = nullptr;
    const QelMethodMode mode = m.mode;
    if (mode == QEL_METHOD_DIRECT_OBJECT_GUARDED || mode == QEL_METHOD_DIRECT_METHOD_GUARDED) {
        // Held across the instance lookup, which may run host code that
        // refills this very slot.
        PyObject *resolved = Py_NewRef(m.resolved);
        if (method_instance_value(m, obj, type, name) || PyErr_Occurred()) {
            Py_DECREF(resolved);
            return PyErr_Occurred() ? -1 : -2;
        }
        *out = resolved;
        return mode == QEL_METHOD_DIRECT_METHOD_GUARDED ? 0 : 1;
    }
    if (mode == QEL_METHOD_INSTANCE_DICT) {
        PyObject *value = method_instance_value(m, obj, type, name);
        if (!value) return PyErr_Occurred() ? -1 : -2;
        *out = Py_NewRef(value);
        return 1;
    }
    return -2;
}

// True when a class attribute of this type may be kept in a slot guarded
// only by the receiver type's version: its own type cannot change. A class
// attribute of a mutable type could gain a __get__ or __set__ later without
// the receiver's type changing its tag, and would then decide the lookup.
static inline bool method_attr_type_fixed(PyObject *attr) {
    return !attr || PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_IMMUTABLETYPE);
}

// The lookup itself, by the host's attribute rule for a type with the generic
// attribute functions: a data descriptor with a getter decides; else the
// instance's own attribute; else a method descriptor found on the class comes
// back unbound; else a getter binds the class attribute; else the class
// attribute itself. *mode says what a slot may keep of the answer (GENERIC
// when nothing), *resolved the class attribute that the kept entry hands out
// (a new reference, or NULL). 1 or 0 with a new reference in *out, or -1.
static int resolve_named_attr_slow(PyObject *obj, PyObject *name, PyObject **out,
                                   QelMethodMode *mode, PyObject **resolved) {
    *mode = QEL_METHOD_GENERIC_LOOKUP;
    *resolved = nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) {
        *out = PyObject_GetAttr(obj, name);
        return *out ? 1 : -1;
    }
    // Held for the rest of the resolution: the getters and the instance
    // lookup may run host code that changes the class.
    qel::OwnObj attr = qel::OwnObj::borrow(_PyType_Lookup(tp, name));
    descrgetfunc get = attr ? Py_TYPE(attr.get())->tp_descr_get : nullptr;
    if (get && descr_is_data(attr.get())) {
        *out = get(attr.get(), obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        return *out ? 1 : -1;
    }
    PyObject *own = instance_attr_peek(obj, name);
    if (own) {
        *out = Py_NewRef(own);
        if (method_attr_type_fixed(attr.get())) *mode = QEL_METHOD_INSTANCE_DICT;
        return 1;
    }
    if (PyErr_Occurred()) return -1;
    if (!attr) {
        qelvani_Err_SetMissingAttribute(obj, name);
        return -1;
    }
    if (is_plain_instance_method(attr.get())) {
        if (method_attr_type_fixed(attr.get())) {
            *mode = QEL_METHOD_DIRECT_METHOD_GUARDED;
            *resolved = Py_NewRef(attr.get());
        }
        *out = attr.release();
        return 0;
    }
    if (get) {
        *out = get(attr.get(), obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        return *out ? 1 : -1;
    }
    if (method_attr_type_fixed(attr.get())) {
        *mode = QEL_METHOD_DIRECT_OBJECT_GUARDED;
        *resolved = Py_NewRef(attr.get());
    }
    *out = attr.release();
    return 1;
}

// Makes the slot METHOD with the given entry (type and resolved are new
// references the slot takes over). The old references are released last:
// their finalizers may run host code that reaches this slot.
static void method_slot_store(QelCacheSlot *slot, PyTypeObject *type, uint64_t version,
                              QelMethodMode mode, uint8_t misses, PyObject *resolved) {
    PyObject *old_type = nullptr, *old_resolved = nullptr;
    if (slot->kind == QEL_CACHE_METHOD) {
        old_type = reinterpret_cast<PyObject *>(slot->u.method.type);
        old_resolved = slot->u.method.resolved;
    }
    *slot = QelCacheSlot{};
    slot->kind = QEL_CACHE_METHOD;
    QelMethodCache &m = slot->u.method;
    m.type = type;
    m.type_version = version;
    m.mode = mode;
    m.misses = misses;
    m.resolved = resolved;
    m.values_keys = nullptr;
    m.values_nentries = 0;
    m.value_ix = QEL_METHOD_NO_INDEX;
    Py_XDECREF(old_type);
    Py_XDECREF(old_resolved);
}

// A fresh fill, or a refill after a miss keeping its count.
static inline void method_slot_populate(QelCacheSlot *slot, PyTypeObject *type, uint64_t version,
                                        QelMethodMode mode, uint8_t misses, PyObject *resolved) {
    method_slot_store(slot, reinterpret_cast<PyTypeObject *>(Py_NewRef(type)), version, mode,
                      misses, resolved);
}

// Empties a METHOD slot, releasing what it held, so the next run resolves
// afresh.
static inline void method_slot_clear(QelCacheSlot *slot) {
    if (slot->kind != QEL_CACHE_METHOD) return;
    PyObject *old_type = reinterpret_cast<PyObject *>(slot->u.method.type);
    PyObject *old_resolved = slot->u.method.resolved;
    *slot = QelCacheSlot{};
    Py_XDECREF(old_type);
    Py_XDECREF(old_resolved);
}

// How a resolution treats the slot it was given.
enum class MethodFill { None, Fresh, Miss };

// Resolves and updates the slot as `fill` says. The entry is stored only
// when the receiver's type kept, across the whole resolution (which may run
// host code), the non-zero version tag it had before it: otherwise the
// answer may describe a class that has since changed, and the slot is
// emptied instead.
static int method_resolve_fill(PyObject *obj, PyObject *name, QelCacheSlot *slot, MethodFill fill,
                               PyObject **out) {
    if (fill == MethodFill::None) {
        QelMethodMode mode;
        PyObject *resolved = nullptr;
        int r = resolve_named_attr_slow(obj, name, out, &mode, &resolved);
        Py_XDECREF(resolved);
        return r;
    }
    qel::OwnObj type = qel::OwnObj::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(type.get());
    if (!tp->tp_version_tag) (void)PyUnstable_Type_AssignVersionTag(tp);
    const uint64_t version = tp->tp_version_tag;
    QelMethodMode mode;
    PyObject *resolved = nullptr;
    int r = resolve_named_attr_slow(obj, name, out, &mode, &resolved);
    if (r < 0) return r;
    // Host code run by the resolution may have made the slot megamorphic,
    // which is final.
    if (slot->kind == QEL_CACHE_METHOD && slot->u.method.mode == QEL_METHOD_MEGAMORPHIC) {
        Py_XDECREF(resolved);
        return r;
    }
    if (!version || mode == QEL_METHOD_GENERIC_LOOKUP || Py_TYPE(obj) != tp ||
        tp->tp_version_tag != version) {
        Py_XDECREF(resolved);
        method_slot_clear(slot);
        return r;
    }
    if (fill == MethodFill::Fresh) {
        method_slot_populate(slot, tp, version, mode, 0, resolved);
        return r;
    }
    uint8_t misses = slot->kind == QEL_CACHE_METHOD ? slot->u.method.misses : 0;
    misses = static_cast<uint8_t>(misses + 1);
    if (misses >= QEL_METHOD_MISS_LIMIT) {
        Py_XDECREF(resolved);
        method_slot_store(slot, nullptr, 0, QEL_METHOD_MEGAMORPHIC, 0, nullptr);
        return r;
    }
    method_slot_populate(slot, tp, version, mode, misses, resolved);
    return r;
}

// What the slot asks of a resolution: none without a slot, for a
// megamorphic one, or for a slot of a kind holding references of its own; a
// miss for a METHOD entry of another type or version; else a fresh fill.
static inline MethodFill method_fill_kind(QelCacheSlot *slot, PyTypeObject *type) {
    if (!slot || slot->kind == QEL_CACHE_MATCHER) return MethodFill::None;
    if (slot->kind != QEL_CACHE_METHOD) return MethodFill::Fresh;
    if (slot->u.method.mode == QEL_METHOD_MEGAMORPHIC) return MethodFill::None;
    return method_guard_ok(slot->u.method, type) ? MethodFill::Fresh : MethodFill::Miss;
}

int qel_resolve_named_attr_cold(PyObject *obj, PyObject *name, QelCacheSlot *slot,
                                PyObject **out) {
    *out = nullptr;
    PyTypeObject *type = Py_TYPE(obj);
    MethodFill fill = method_fill_kind(slot, type);
    if (fill == MethodFill::Fresh && slot->kind == QEL_CACHE_METHOD) {
        int r = method_slot_hit(slot, obj, type, name, out);
        if (r != -2) {
            if (r >= 0) slot->u.method.misses = 0;
            return r;
        }
        // The instance lookup may have run host code that changed the slot
        // or the receiver's class.
        fill = method_fill_kind(slot, Py_TYPE(obj));
    }
    return method_resolve_fill(obj, name, slot, fill, out);
}

int qel_resolve_named_attr_refill(PyObject *obj, PyObject *name, QelCacheSlot *slot,
                                  PyObject **out) {
    *out = nullptr;
    return method_resolve_fill(obj, name, slot, method_fill_kind(slot, Py_TYPE(obj)), out);
}

// ---------------------------------------------------------------------------
// Super objects

// Whether the host's super object is laid out as QelSuperObject: 0 not yet
// checked, 1 it is, -1 it is not (every lookup then takes the host's way).
static int super_layout_state = 0;

// Checks the layout once, from the size and the member table of the type.
static bool super_layout_ok(void) {
    if (super_layout_state) return super_layout_state > 0;
    bool ok = PySuper_Type.tp_basicsize == static_cast<Py_ssize_t>(sizeof(QelSuperObject));
    unsigned seen = 0;
    for (PyMemberDef *d = PySuper_Type.tp_members; ok && d && d->name; d++) {
        if (!strcmp(d->name, "__thisclass__")) {
            ok = d->offset == static_cast<Py_ssize_t>(offsetof(QelSuperObject, type));
            seen |= 1;
        } else if (!strcmp(d->name, "__self__")) {
            ok = d->offset == static_cast<Py_ssize_t>(offsetof(QelSuperObject, obj));
            seen |= 2;
        } else if (!strcmp(d->name, "__self_class__")) {
            ok = d->offset == static_cast<Py_ssize_t>(offsetof(QelSuperObject, obj_type));
            seen |= 4;
        }
    }
    super_layout_state = ok && seen == 7 ? 1 : -1;
    return super_layout_state > 0;
}

// The host's lookup through the super object itself: 1 with the value, or
// -1.
static int super_lookup_generic(PyObject *su, PyObject *name, PyObject **out) {
    *out = PyObject_GetAttr(su, name);
    return *out ? 1 : -1;
}

// `name` along the MRO of `type` after `start`, as a lookup through a super
// object searches it: the classes after start's place (none when start is
// not there, or is last), each one's own dictionary in turn. A new
// reference; NULL without an exception when none has it, with one when a
// dictionary lookup failed.
static PyObject *super_mro_lookup(PyTypeObject *start, PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject *>(start)) i++;
    i++;
    // Held: a dictionary lookup may run host code that replaces the MRO.
    qel::OwnObj hold = qel::OwnObj::borrow(mro);
    for (; i < n; i++) {
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) return nullptr;
        PyObject *found = nullptr;
        int r = PyDict_GetItemRef(dict, name, &found);
        Py_DECREF(dict);
        if (r != 0) return found;
    }
    return nullptr;
}

// What a slot asks of a super resolution that its entry did not answer:
// nothing without a slot, for a megamorphic one or one of a kind holding
// references of its own; a miss over any METHOD entry; else a fresh fill.
static inline MethodFill super_fill_kind(QelCacheSlot *slot) {
    if (!slot || slot->kind == QEL_CACHE_MATCHER) return MethodFill::None;
    if (slot->kind != QEL_CACHE_METHOD) return MethodFill::Fresh;
    return slot->u.method.mode == QEL_METHOD_MEGAMORPHIC ? MethodFill::None : MethodFill::Miss;
}

// The lookup after `start` along the MRO of `type`, keeping what it found
// in the slot as a SUPER entry when the type kept, across the lookup (which
// may run host code), the non-zero version tag it had before it, and the
// found attribute's type cannot change. A new reference, or NULL as
// super_mro_lookup.
static PyObject *super_lookup_fill(PyTypeObject *start, PyTypeObject *type, PyObject *name,
                                   QelCacheSlot *slot) {
    const MethodFill fill = super_fill_kind(slot);
    if (!type->tp_version_tag) (void)PyUnstable_Type_AssignVersionTag(type);
    const uint64_t version = type->tp_version_tag;
    PyObject *found = super_mro_lookup(start, type, name);
    if (!found || fill == MethodFill::None) return found;
    if (slot->kind == QEL_CACHE_METHOD && slot->u.method.mode == QEL_METHOD_MEGAMORPHIC)
        return found;
    if (!version || type->tp_version_tag != version || !method_attr_type_fixed(found)) {
        method_slot_clear(slot);
        return found;
    }
    uint8_t misses = 0;
    if (fill == MethodFill::Miss) {
        misses = static_cast<uint8_t>(slot->u.method.misses + 1);
        if (misses >= QEL_METHOD_MISS_LIMIT) {
            method_slot_store(slot, nullptr, 0, QEL_METHOD_MEGAMORPHIC, 0, nullptr);
            return found;
        }
    }
    method_slot_populate(slot, type, version, QEL_METHOD_SUPER_GUARDED, misses, Py_NewRef(found));
    slot->u.method.super_start = start;
    return found;
}

int qel_resolve_super_attr(PyObject **objp, PyObject *name, QelCacheSlot *slot, PyObject **out) {
    *out = nullptr;
    PyObject *su = *objp;
    if (!super_layout_ok() || !PyUnicode_CheckExact(name)) return super_lookup_generic(su, name, out);
    const QelSuperObject *s = reinterpret_cast<const QelSuperObject *>(su);
    PyTypeObject *type = s->obj_type;
    PyObject *obj = s->obj;
    // A class-bound super object, an instance whose type is not the one
    // searched (a proxy's __class__), a static type, and the super object's
    // own __class__ take the host's lookup.
    if (!type || !obj || !s->type || obj == reinterpret_cast<PyObject *>(type) ||
        Py_TYPE(obj) != type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        (PyUnicode_GET_LENGTH(name) == 9 && PyUnicode_EqualToUTF8(name, "__class__")))
        return super_lookup_generic(su, name, out);
    PyObject *found = nullptr;
    // Held for the rest of the resolution: host code run by the lookup or
    // a getter may initialise the super object again.
    qel::OwnObj hold_obj = qel::OwnObj::borrow(obj);
    qel::OwnObj hold_type = qel::OwnObj::borrow(reinterpret_cast<PyObject *>(type));
    QelMethodCache *m = slot && slot->kind == QEL_CACHE_METHOD ? &slot->u.method : nullptr;
    if (m && m->mode == QEL_METHOD_SUPER_GUARDED && method_super_receiver(*m, su)) {
        m->misses = 0;
        found = Py_NewRef(m->resolved);
    } else {
        qel::OwnObj hold_start = qel::OwnObj::borrow(reinterpret_cast<PyObject *>(s->type));
        found = super_lookup_fill(s->type, type, name, slot);
        if (!found) return PyErr_Occurred() ? -1 : super_lookup_generic(su, name, out);
    }
    if (is_plain_instance_method(found)) {
        // Called with the instance in front, as the method bound to it
        // would call it.
        Py_SETREF(*objp, Py_NewRef(obj));
        *out = found;
        return 0;
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) {
        *out = found;
        return 1;
    }
    *out = get(found, obj, reinterpret_cast<PyObject *>(type));
    Py_DECREF(found);
    return *out ? 1 : -1;
}

// The one spare super object: exact, untracked, its members empty; tracked
// again when it is handed out, as a fresh one is.
static PyObject *super_spare = nullptr;

PyObject *qel_super_from_spare(PyObject *type, PyObject *obj) {
    PyObject *su = super_spare;
    if (!su || !PyType_Check(type) || obj == Py_None || PyType_Check(obj) ||
        !PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(type)))
        return nullptr;
    super_spare = nullptr;
    QelSuperObject *s = reinterpret_cast<QelSuperObject *>(su);
    s->type = reinterpret_cast<PyTypeObject *>(Py_NewRef(type));
    s->obj = Py_NewRef(obj);
    s->obj_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(obj))));
    PyObject_GC_Track(su);
    return su;
}

void qel_super_release_spent(PyObject *su) {
    if (super_spare || Py_REFCNT(su) != 1 || !Py_IS_TYPE(su, &PySuper_Type) || !super_layout_ok()) {
        Py_DECREF(su);
        return;
    }
    QelSuperObject *s = reinterpret_cast<QelSuperObject *>(su);
    // In the order the object's death releases them.
    Py_CLEAR(s->obj);
    Py_CLEAR(s->type);
    Py_CLEAR(s->obj_type);
    // Out of the collector's sight while spare, as a freed object is.
    PyObject_GC_UnTrack(su);
    super_spare = su;
}

void qel_super_spare_clear(void) {
    PyObject *su = super_spare;
    super_spare = nullptr;
    if (!su) return;
    // The object's death untracks it.
    PyObject_GC_Track(su);
    Py_DECREF(su);
}
