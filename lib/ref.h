// Reference cells: the first-class reference kinds and deref.
//
// A reference is a cell through which a variable is read and written. The
// plain `Ref` is the cell that namespaces box variables in and that parameters
// use; the other kinds make an attribute, an item, a pair of callables, a
// constant, a value computed once, a weakly held object or a dynamic
// parameter look like a variable. Every kind begins with `QelRef` and derives
// from `Ref`; only `Ref` may be subclassed from Python.
//
// The generic protocol (`QelRef_Deref`, `QelRef_Store`, `QelRef_Clear`,
// `QelRef_IsEmpty`) dispatches on the exact type of the cell and falls back to
// the object's Python methods, so Python subclasses of `Ref` (and any object
// with those methods) take part. The plain Ref is handled without a call.
#pragma once

#include "lib.h"

// Every reference kind starts with this. `name` is a str (never NULL once the
// object is constructed); `obj` is owned and may be NULL: the value of a plain
// cell, or the kind's own payload (see each kind).
struct QelRef {
    PyObject_HEAD
    PyObject *name;
    PyObject *obj;
};

// `obj` is the target object; `attr` an exact str.
struct QelAttributeRef {
    QelRef super;
    PyObject *attr;
};

// `obj` is the container; `key` any object.
struct QelItemRef {
    QelRef super;
    PyObject *key;
};

// `obj` is the emptiness test (NULL: never empty; a callable: the truth of
// calling it; anything else: its truth). Each handler is a callable or NULL;
// evaluator callables are stored wrapped in a demand object.
struct QelDynamicRef {
    QelRef super;
    PyObject *getfn;
    PyObject *setfn;
    PyObject *delfn;
};

// `obj` is the cached value (NULL until computed); `getfn` the getter.
struct QelMemoizedRef {
    QelRef super;
    PyObject *getfn;
};

// ConstantRef, WeakRef and ParamRef use `QelRef` alone: a ConstantRef's `obj`
// is its fixed value, a WeakRef's `obj` a host weak reference to the value (or
// NULL), a ParamRef's `obj` its default (or NULL: no default).

extern PyTypeObject QelRefType;          // "qelvani.lib.Ref"
extern PyTypeObject QelAttributeRefType;  // "qelvani.lib.AttributeRef"
extern PyTypeObject QelItemRefType;       // "qelvani.lib.ItemRef"
extern PyTypeObject QelDynamicRefType;    // "qelvani.lib.DynamicRef"
extern PyTypeObject QelConstantRefType;   // "qelvani.lib.ConstantRef"
extern PyTypeObject QelMemoizedRefType;   // "qelvani.lib.MemoizedRef"
extern PyTypeObject QelWeakRefType;       // "qelvani.lib.WeakRef"
extern PyTypeObject QelParamRefType;      // "qelvani.lib.ParamRef"

// A `Ref` of any kind, Python subclasses included.
static inline int QelRef_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelRefType); }
// Exactly a plain `Ref`: its value may be read and written in place.
static inline int QelRef_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelRefType); }
static inline int QelConstantRef_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelConstantRefType);
}

// The name and the raw payload of any reference kind (borrowed; no check).
static inline PyObject *QelRef_Name(PyObject *ref) {
    return reinterpret_cast<QelRef *>(ref)->name;
}
static inline PyObject *QelRef_RawObj(PyObject *ref) {
    return reinterpret_cast<QelRef *>(ref)->obj;
}

// Native constructors: a new, GC-tracked reference, or NULL with an exception.
// `name` may be NULL or None (the kind's default name), a str or a symbol
// (which stands for its name string); anything else is a TypeError.

// A plain Ref holding `value` (new reference taken); NULL gives an empty cell.
PyObject *QelSymbolicRef_New(PyObject *name, PyObject *value);
// An AttributeRef over `obj`; `attr` must be exactly a str.
PyObject *QelAttributeRef_New(PyObject *name, PyObject *obj, PyObject *attr);
// An ItemRef over item `key` of `container`.
PyObject *QelItemRef_New(PyObject *name, PyObject *container, PyObject *key);
// A ParamRef for the parameter `name` (required) with an optional default.
PyObject *QelParamRef_New(PyObject *name, PyObject *dflt);

// Generic protocol. The reference is borrowed; each operation holds its own
// reference to it while a kind-specific step runs host code.
//
// The value (new reference), or NULL with an exception.
PyObject *QelRef_Deref(PyObject *ref);
// Stores `value` (borrowed); a NULL value empties a plain Ref. 0 or -1.
int QelRef_Store(PyObject *ref, PyObject *value);
// Empties the reference. 0 or -1.
int QelRef_Clear(PyObject *ref);
// 1 when the reference holds no value, 0 when it does, -1 on error.
int QelRef_IsEmpty(PyObject *ref);
