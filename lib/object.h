// Instance calls and class building. Classes whose methods are the
// language's compiled callables get those callables wrapped under their
// special-method names (`demand`, `Procedure`, `IterFunction`) so that the
// host can call them synchronously; a class whose `__call__` is an evaluator
// callable gets `qel_instance_call` as its call slot, which also marks it for
// the evaluator's call machinery. The unit also holds the two demand
// subtypes: `Procedure` (runs its callable on the demand path and returns
// None; used for `__init__`) and `IterFunction` (a generator function bound
// as `__iter__`).
#pragma once

#include "lib.h"

#include "evaluated.h"

extern QelEvaluatedTypeObject QelProcedureCallableType;  // "qelvani.lib.Procedure"
extern QelEvaluatedTypeObject QelIterFunctionType;       // "qelvani.lib.IterFunction"

// The resume kind of the native frame that receives the result of a
// Procedure called from compiled code: its step drops the result and
// returns None.
extern const QelResumeKind procedure_resume_kind;

// A new class from name, bases, the class body's namespace and a metaclass
// (NULL for none); NULL with an exception set. The built class is stored
// under "__class__" in the namespace passed in.
PyObject *qel_build_class(PyObject *name, PyObject *bases, PyObject *ns, PyObject *metaclass);
// The host call of an instance: its type's `__call__`, bound when it is a
// descriptor.
PyObject *qel_instance_call(PyObject *self, PyObject *args, PyObject *kwds);
// The evaluator-callable `__call__` of the instance's type (borrowed) and
// whether it must be bound; NULL (binds 0) when there is none. Raises nothing.
PyObject *qel_instance_call_target(PyObject *self, int *binds);
// Gives the type qel_instance_call as its call slot when its `__call__` is an
// evaluator callable.
void install_call_sentinel(PyTypeObject *type);
// The static-method and class-method pass of class building: each name of
// the null-terminated list present in the dict whose value (or, for a value
// of exactly descr_type, its __func__) is an evaluator callable ends as
// descr_type around a demand around it. 0, or -1 with an exception set.
int canonicalize_name_list(PyObject *dict, PyObject *const *names, PyTypeObject *descr_type,
                           PyObject *(*make_descr)(PyObject *));

// True when the type is marked by qel_instance_call.
static inline int qel_instance_call_check(PyTypeObject *type) { return type->tp_call == qel_instance_call; }
