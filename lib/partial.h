// Partial application: an evaluator callable that stores a callable with
// leading positional arguments and default keyword arguments; a call appends
// its own arguments. Nested partials are flattened at construction, and a
// call from compiled code hands the merged arguments to the evaluator's own
// call machinery, so a partial of a language function runs as a frame of the
// same evaluation.
#pragma once

#include "lib.h"

#include "evaluated.h"

struct QelPartialObject {
    PyObject_HEAD
    PyObject *func;             // owned callable, never NULL once made
    PyObject *args;             // owned tuple of stored positionals
    PyObject *keywords;         // owned dict of stored keywords, exact str keys
    PyObject *dict;             // owned instance dict or NULL
    PyObject *weakreflist;      // the host's weak-reference list
    vectorcallfunc vectorcall;  // always qelpartial_vectorcall
};

extern QelEvaluatedTypeObject QelPartialCallableType;

// partial(func, *args, **keywords) for the type or a subtype. New reference,
// or NULL with an exception.
PyObject *qelpartial_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
// The evaluator call and the host call.
QelOpResult qelpartial_qel_vinstall(QelEvalState *es, PyObject *self, PyObject *const *args,
                                    Py_ssize_t nargs, PyObject *kwnames, int tail_call);
PyObject *qelpartial_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames);
