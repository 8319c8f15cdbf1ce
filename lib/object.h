// Instance calls and class building. Classes whose methods are the
// language's compiled callables get those callables wrapped under their
// special-method names (`demand`, `Procedure`, `IterFunction`) so that the
// host can call them synchronously; a class whose `__call__` is an evaluator
// callable gets `qel_instance_call` as its call slot, which also marks it for
// the evaluator's call machinery.
#pragma once

#include "lib.h"

// A new class from name, bases, the class body's namespace and a metaclass
// (NULL for none); NULL with an exception set.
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

// True when the type is marked by qel_instance_call.
static inline int qel_instance_call_check(PyTypeObject *type) { return type->tp_call == qel_instance_call; }
