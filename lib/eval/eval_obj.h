// Object services of the access and call opcodes: the frame-namespace check
// and name reads of the VAR forms, augmented assignment of attributes and of
// variables; the METHOD cache entry points of the attribute calls come with
// it (eval/el_method.h).
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "eval/el_method.h"
#include "eval/eval_state.h"
#include "namespace.h"

// True when the frame namespace can serve name operands: a Namespace (or
// subtype) or exactly a ModuleNamespace.
static inline bool qel_frame_ns_ok(PyObject *ns) {
    return ns && (QelNamespace_Check(ns) || QelModuleNamespace_CheckExact(ns));
}

// Raises TypeError "frame namespace must be Namespace, got %R" (or the
// message given) with the frame namespace; returns NULL.
PyObject *qel_frame_ns_error(PyObject *ns, const char *fmt = nullptr);

// The value of `name` in the frame namespace (a new reference), after the
// frame-namespace check; NULL with an exception set.
static inline PyObject *frame_ns_deref(QelEvalState *es, PyObject *name) {
    PyObject *ns = es->namespace_;
    if (!qel_frame_ns_ok(ns)) return qel_frame_ns_error(ns);
    return QelNamespace_Resolve(ns, name);
}

// Augmented assignment of an attribute: reads it (through the FIELD slot
// when given), folds it with each right operand in turn and writes the result
// back. Everything is borrowed. 0 or -1.
int qel_attr_inplace_cached(QelCacheSlot *slot, PyObject *obj, PyObject *name, int op,
                            PyObject *const *rights, Py_ssize_t n);

// `name op= right` with the right operand popped from the value stack (not
// popped when the name cannot be resolved). 0 or -1.
int qel_var_inplace_operand(QelEvalState *es, QelOperand op, PyObject *name);
