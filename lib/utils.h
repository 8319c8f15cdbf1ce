// Utility functions and the printed form. The utilities are small module
// functions that stand in for host syntax the language lacks: `apply` (an
// evaluator callable, so a language function it applies runs as a frame of
// the same evaluation), repeated application, identity, constant functions,
// builders for tuples, lists, sets, strings and dicts, chained attribute and
// item access, and the entry to class building.
//
// `QelUtils_Repr` gives the language's
// printed form of any object: a rule for strings, then a process-wide registry
// from types to handlers, then the object's `__qel_repr__`, then `repr`. The
// registry is made by the first registration or by the unit's start-up,
// whichever comes first, and forgotten at its tear-down.
#pragma once

#include "lib.h"

#include "evaluated.h"

// The printed form of obj: a new str reference, or NULL with an exception.
// A handler found in the registry that is not a built-in one may return any
// object; that object is passed on as it comes.
PyObject *QelUtils_Repr(PyObject *obj);
// The str wrapped in double quotes, inner double quotes preceded by a backslash.
PyObject *QelUtils_QuoteStr(PyObject *str);

// Registry operations; each returns 0, or -1 with an exception set.
int QelUtils_ReprRegister(PyObject *type, PyObject *handler);
// Registers the type's own `__qel_repr__` as its handler.
int QelUtils_ReprRegisterBuiltin(PyTypeObject *type);
int QelUtils_ReprUnregister(PyObject *type);
void QelUtils_ReprRegistryClear();
// A new dictionary copying the registry (empty when there is none).
PyObject *QelUtils_ReprRegistrySnapshot();

// ---------------------------------------------------------------------------
// Utilities. Each returns a new reference, or NULL with an exception set,
// unless said otherwise.

// A callable that returns `value` whatever it is called with.
struct QelConstantly {
    PyObject_HEAD
    PyObject *value;  // owned
};

extern PyTypeObject QelConstantlyType;
extern QelEvaluatedTypeObject QelApplyType;
// The one `apply` instance, held from start-up to tear-down (NULL outside).
extern PyObject *QelApplyObject;

// data = func(data), count times; a count of 0 or less gives data itself.
PyObject *QelUtils_Reapply(PyObject *func, PyObject *data, long long count);
// func called with the arguments of args (NULL, None, a pair chain, a tuple,
// a list or any iterable) and the keywords of kwargs (NULL, None or a dict).
PyObject *QelUtils_Apply(PyObject *func, PyObject *args, PyObject *kwargs);
PyObject *QelUtils_Identity(PyObject *obj);
PyObject *QelUtils_Constantly(PyObject *value);
PyObject *QelUtils_BuildTuple(PyObject *const *args, Py_ssize_t n);
PyObject *QelUtils_BuildList(PyObject *const *args, Py_ssize_t n);
PyObject *QelUtils_BuildSet(PyObject *const *args, Py_ssize_t n);
PyObject *QelUtils_BuildStr(PyObject *const *args, Py_ssize_t n);
// Appends item to a list (or list subclass): 0, or -1 with an exception.
int QelUtils_ListAppend(PyObject *list, PyObject *item);
// Chained access through the names (or keys) of any iterable. A getter with
// a default (any object, not NULL) gives it when a step fails with
// AttributeError (LookupError for items). A tester answers a new True or
// False; it swallows only the errors that mean "absent" (AttributeError;
// LookupError and TypeError for items) and passes any other.
PyObject *QelUtils_GetAttrStar(PyObject *obj, PyObject *names, PyObject *dflt);
PyObject *QelUtils_HasAttrStar(PyObject *obj, PyObject *names);
PyObject *QelUtils_GetItemStar(PyObject *obj, PyObject *keys, PyObject *dflt);
PyObject *QelUtils_HasItemStar(PyObject *obj, PyObject *keys);
// A dict from (key, value) items (pairs, dotted pairs or 2-sequences; the
// tuple may be NULL) with the keywords (may be NULL) merged in last.
PyObject *QelUtils_BuildDict(PyObject *items, PyObject *kwargs);
// Class building; a None metaclass counts as none.
PyObject *QelUtils_BuildClass(PyObject *name, PyObject *bases, PyObject *ns, PyObject *metaclass);
