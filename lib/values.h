// Multiple values: the immutable `values` object that carries positional and
// keyword results as one value, and the packing operations that turn an
// argument vector or tuple into the most compact result (nothing, one value,
// a tuple, or a `values` object). A `values` object is an evaluator callable:
// calling it with a function calls that function with the stored values
// followed by the call's own arguments.
#pragma once

#include "lib.h"

#include "evaluated.h"

struct QelValues {
    PyObject_HEAD
    PyObject *args;            // owned tuple, never NULL in a live object
    PyObject *kwds;            // owned dict with exact str keys, or NULL (never empty)
    Py_hash_t hashed;          // cached hash, 0 until computed
    vectorcallfunc vectorcall;  // always values_vectorcall
};

extern QelEvaluatedTypeObject QelValuesType;

// The type admits no subtypes, so an exact test suffices.
static inline int QelValues_Check(PyObject *o) { return Py_IS_TYPE(o, &QelValuesType.type); }

// A new values object from any iterable of positionals (converted with
// tuple()) and any mapping of str-keyed keywords or NULL. New reference, or
// NULL with an exception.
PyObject *QelValues_New(PyObject *args, PyObject *kwds);
// nargs positionals followed by one value per kwnames entry: with any keyword
// a values object; otherwise None, the single value, or a tuple of them.
PyObject *QelValues_PackVector(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// The same from a tuple (or NULL) and a dict (or NULL): with a non-empty dict
// a values object; otherwise None, the only element, or the tuple itself.
PyObject *QelValues_PackTuple(PyObject *args, PyObject *kwds);
