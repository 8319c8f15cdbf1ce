// The synchronous demand path: running a callable to completion without
// suspension, the `QelvaniSyncViolation` error, and the `demand` wrapper type
// whose host calls do that. Compiled callables cannot run here until the
// evaluator exists; host callables are called directly and an awaitable
// result must finish in its first step.
#pragma once

#include "lib.h"
#include "evaluated.h"

// The instance layout of `demand` (and of its native subtypes).
struct QelDemandObject {
    PyObject_HEAD
    PyObject *wrapped;        // the wrapped callable, owned; null until initialised
    vectorcallfunc vectorcall;  // the host call entry of the object's native type
    PyObject *host;           // idle context cached between calls, owned or null
};

extern QelEvaluatedTypeObject QelDemandCallableType;

static inline int QelDemand_Check(PyObject *o) {
    return PyObject_TypeCheck(o, &QelDemandCallableType.type);
}

// Calls `callable` with the argument tuple (NULL for none) and keyword
// dictionary (NULL for none) and returns its settled result (a new reference),
// or NULL with an exception set. It never suspends.
PyObject *Qelvani_DemandSync(PyObject *callable, PyObject *args, PyObject *kwargs);
// `demand(value)`: the value itself when it already is a demand, else a new
// demand wrapping it. A new reference, or NULL with an exception set.
PyObject *QelDemand_New(PyObject *value);
// The callable a demand wraps (borrowed), or NULL when none is set. Raises
// nothing.
PyObject *QelDemand_GetWrapped(PyObject *demand);
// The host call of a demand object: its wrapped callable on the demand path.
PyObject *QelDemand_CallVector(PyObject *demand, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames);
// Sets a pending QelvaniSyncViolation with the message.
void qel_demand_set_sync_violation(const char *message);
