// The synchronous demand path: running a callable to completion without
// suspension, and the `demand` wrapper type whose host calls do that.
#pragma once

#include "lib.h"

// Calls `callable` with the argument tuple (NULL for none) and keyword
// dictionary (NULL for none) and returns its settled result (a new reference),
// or NULL with an exception set. It never suspends.
PyObject *Qelvani_DemandSync(PyObject *callable, PyObject *args, PyObject *kwargs);
// `demand(value)`: the value itself when it already is a demand, else a new
// demand wrapping it. A new reference, or NULL with an exception set.
PyObject *QelDemand_New(PyObject *value);
// The callable a demand wraps (borrowed), or NULL when none is set.
PyObject *QelDemand_GetWrapped(PyObject *demand);
// Sets a pending QelvaniSyncViolation with the message.
void qel_demand_set_sync_violation(const char *message);
