// Utility functions and the printed form. `QelUtils_Repr` gives the language's
// printed form of any object: a rule for strings, then a process-wide registry
// from types to handlers, then the object's `__qel_repr__`, then `repr`. The
// registry is made by the first registration or by the unit's start-up,
// whichever comes first, and forgotten at its tear-down.
#pragma once

#include "lib.h"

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
