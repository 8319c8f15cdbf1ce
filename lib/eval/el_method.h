// The METHOD inline cache of the attribute-call opcodes. Resolving `name` on
// a receiver answers either a value to call with the arguments as they are
// (1) or an unbound method found on the class (0), called with the receiver
// in front, so that no bound method is made. A slot remembers, for the
// receiver's exact type at its version tag, what the resolution found: the
// class attribute (valid while the instance does not shadow the name) or
// that the name lives on the instance. The position of the name among the
// type's shared instance keys is kept beside the entry, so a hit tests the
// instance's inline values without scanning the keys again while they do
// not change.
//
// A receiver that is exactly a super object bound to an instance gets an
// entry of its own (SUPER): for the instance's exact type at its version
// tag and the class the super object starts after, the attribute found
// along that type's MRO after that class. A method found so is called with
// the instance in front, so that neither the bound method nor a lookup
// through the super object is made.
//
// A slot counts consecutive misses (a receiver of another type or version);
// the 8th makes it megamorphic for the life of its Code, after which every
// call resolves without caching.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "compat_313.h"

// The position meaning "the name is not among the shared keys".
inline constexpr uint32_t QEL_METHOD_NO_INDEX = 0xFFFFFFFFu;

// Consecutive misses that make a METHOD slot megamorphic.
inline constexpr uint8_t QEL_METHOD_MISS_LIMIT = 8;

// The dictionary an object keeps its own attributes in, borrowed, or NULL:
// none while the inline values of a type that has them are valid, else its
// managed dictionary or the one at its dictionary offset, once made.
static inline PyObject *qel_instance_dict_peek(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (qel_type_has_inline_values(tp) && _PyObject_InlineValues(obj)->valid) return nullptr;
    if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) return qel_managed_dict_peek(obj);
    PyObject **dictptr = _PyObject_GetDictPtr(obj);
    return dictptr ? *dictptr : nullptr;
}

// The instance's own attribute `name`, borrowed, or NULL. NULL comes with an
// exception only when a dictionary lookup failed. The lookup of a dictionary
// with keys other than str may run host code.
PyObject *instance_attr_peek(PyObject *obj, PyObject *name);

// Answers a slot that is METHOD, not megamorphic, and whose type and version
// match the receiver's type at its current tag: 1 with a new reference to a
// value to call as it is, 0 with a new reference to an unbound method, -1
// with an exception set, -2 (no exception) when the entry cannot answer for
// this receiver and the name must be resolved again.
int method_slot_hit(QelCacheSlot *slot, PyObject *obj, PyTypeObject *type, PyObject *name,
                    PyObject **out);

// The full resolution of `name` on the receiver (both borrowed), updating
// the slot (which may be NULL): 1 (a value) or 0 (an unbound method) with a
// new reference in *out, or -1 with an exception set.
int qel_resolve_named_attr_cold(PyObject *obj, PyObject *name, QelCacheSlot *slot, PyObject **out);

// As qel_resolve_named_attr_cold, for a caller whose own hit test on the
// same slot has just answered -2: the entry is refilled without being asked
// again, so that an instance lookup that may run host code runs once.
int qel_resolve_named_attr_refill(PyObject *obj, PyObject *name, QelCacheSlot *slot,
                                  PyObject **out);

// The host's super object, laid out as its members describe it (the
// resolution checks that once before any entry is made).
struct QelSuperObject {
    PyObject_HEAD
    PyTypeObject *type;      // the class the lookup starts after
    PyObject *obj;           // the instance (or class) bound, or NULL
    PyTypeObject *obj_type;  // the type whose MRO is searched, or NULL
};

// The resolution of `name` on *objp, an exact super object (an owned
// reference the caller holds, as qel_resolve_named_attr): 1 with a new
// reference to a value to call as it is, 0 with a new reference to an
// unbound method, *objp then replaced by (a new reference to) the instance
// to call it with, -1 with an exception set. The answer is the host's
// lookup through the super object: the super object's own attributes,
// class-bound super objects and a name found nowhere take that lookup.
int qel_resolve_super_attr(PyObject **objp, PyObject *name, QelCacheSlot *slot, PyObject **out);

// super(type, obj) for an instance `obj` (neither a class nor None) of a
// subclass of the class `type`, made as the host makes it but in the spare
// object a finished super call left (qel_super_release_spent): a new
// reference, or NULL, nothing done and no exception set, when there is no
// spare or the arguments are of another shape (the host's call then makes
// it, and raises what it raises).
PyObject *qel_super_from_spare(PyObject *type, PyObject *obj);

// Drops the caller's reference to an exact super object through which a
// call has found its method: when it is the last one and no spare is kept,
// the members are released, as the object's death releases them, and the
// object is kept as the spare; otherwise the reference goes as any does.
// The caller holds the members elsewhere, so that their release runs no
// host code.
void qel_super_release_spent(PyObject *su);

// Frees the spare super object (the eval unit's clear).
void qel_super_spare_clear(void);

// True when the slot's entry is for exactly this type at its current,
// non-zero version tag.
static inline bool method_guard_ok(const QelMethodCache &m, PyTypeObject *type) {
    return m.type == type && type->tp_version_tag != 0 && m.type_version == type->tp_version_tag;
}

// The heap type's cached shared instance keys, or NULL.
static inline QelSharedKeys *qel_type_shared_keys(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<QelSharedKeys *>(
        reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
}

// True when the receiver provably does not shadow the slot's class
// attribute, decided without a call: its type gives its instances no
// dictionary, or its inline values are valid, the shared keys are unchanged
// since the slot last found the name's position, and the instance holds no
// value at that position. False when this test cannot tell.
[[gnu::always_inline]] static inline bool method_slot_unshadowed(const QelMethodCache &m,
                                                                 PyObject *obj,
                                                                 PyTypeObject *type) {
    if (!qel_type_has_inline_values(type)) {
        // An instance without any dictionary has no attribute of its own.
        return type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    }
    PyDictValues *values = _PyObject_InlineValues(obj);
    QelSharedKeys *keys = qel_type_shared_keys(type);
    if (!values->valid || !keys || keys != m.values_keys ||
        static_cast<uint64_t>(keys->dk_nentries) != m.values_nentries)
        return false;
    uint32_t ix = m.value_ix;
    return ix == QEL_METHOD_NO_INDEX || ix >= values->capacity || !values->values[ix];
}

// The common hit, answered without a call: a guarded class attribute of a
// receiver that does not shadow it. 1 or 0 with a new reference in *out; -2
// when this test cannot decide (method_slot_hit then does). The slot must be
// METHOD and its guard must hold.
static inline int method_slot_hit_inline(QelMethodCache &m, PyObject *obj, PyTypeObject *type,
                                         PyObject **out) {
    if (m.mode != QEL_METHOD_DIRECT_METHOD_GUARDED && m.mode != QEL_METHOD_DIRECT_OBJECT_GUARDED)
        return -2;
    if (!method_slot_unshadowed(m, obj, type)) return -2;
    *out = Py_NewRef(m.resolved);
    return m.mode == QEL_METHOD_DIRECT_METHOD_GUARDED ? 0 : 1;
}

// The instance a SUPER entry answers for the super object `su` (borrowed),
// or NULL: the entry is for the class su starts after and for the exact
// type of the instance su binds, at that type's current version tag.
static inline PyObject *method_super_receiver(const QelMethodCache &m, PyObject *su) {
    const QelSuperObject *s = reinterpret_cast<const QelSuperObject *>(su);
    PyTypeObject *type = s->obj_type;
    if (m.super_start != s->type || !method_guard_ok(m, type)) return nullptr;
    PyObject *obj = s->obj;
    return Py_TYPE(obj) == type && obj != reinterpret_cast<PyObject *>(type) ? obj : nullptr;
}
