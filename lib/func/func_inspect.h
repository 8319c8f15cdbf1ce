// Host introspection of functions and bound methods: `__signature__` built
// from the formals as an `inspect.Signature`, and `__annotations__` with
// string annotations resolved through the namespaces enclosing the
// function's definition. `inspect` is imported on first use.
#pragma once

#include "lib.h"

// 0 when inspect.Signature and friends are held, -1 with the import error.
int qel_inspect_load(void);
// Releases what the lazy load kept (the func unit's clear).
void qel_inspect_clear(void);
// The resolved annotations dict (borrowed), or NULL.
PyObject *qel_function_realize_annotations(PyObject *func);
// A new list of inspect.Parameter for exactly a Formals.
PyObject *qel_formals_build_param_list(PyObject *formals, int pos_only_kind, PyObject *annotations);
// inspect.Signature(params[, return_annotation=...]) (return_annotation NULL: none).
PyObject *qel_call_signature(PyObject *params, PyObject *return_annotation);

// Getset bodies: the function's signature (cached) and annotations; the
// bound method's signature and annotations.
PyObject *qel_function_get_signature(PyObject *func);
PyObject *qel_function_get_annotations(PyObject *func);
int qel_function_set_annotations(PyObject *func, PyObject *value);
PyObject *qel_boundmethod_get_signature(PyObject *bm);
PyObject *qel_boundmethod_get_annotations(PyObject *bm);
