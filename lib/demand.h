// The synchronous demand path: running a callable to completion without
// suspension, the `QelvaniSyncViolation` error, and the `demand` wrapper type
// whose host calls do that.
//
// An evaluator callable runs in a context of its own (or the idle context a
// demand object keeps between calls) whose root native frame denies
// suspension: compiled code that would await a host awaitable there raises
// QelvaniSyncViolation instead. A host callable is called directly, and an
// awaitable it returns is stepped once: it must finish in that step.
#pragma once

#include "lib.h"
#include "evaluated.h"

// The instance layout of `demand` (and of its native subtypes).
struct QelDemandObject {
    PyObject_HEAD
    PyObject *wrapped;          // the wrapped callable, owned; null until initialised
    vectorcallfunc vectorcall;  // the host call entry of the object's native type
    PyObject *host;             // idle Context cached between calls, owned or null
    // The class whose `__init__` class building wrapped in this Procedure,
    // compared with a class called from compiled code and never followed;
    // null for any other demand object.
    PyTypeObject *built_for;
};

extern QelEvaluatedTypeObject QelDemandCallableType;  // "qelvani.lib.demand"

// The attributes of every demand type: `__wrapped__` and the attributes read
// through from the wrapped callable. The subtypes carry the table too, so
// that their class docstring does not shadow the forwarded `__doc__`.
extern PyGetSetDef qel_demand_getset[];

// The resume kind of the root frame of a demand drive and of the frame that
// settles an awaitable result of a demand called from compiled code: its step
// returns the value it receives out of its native frame.
extern const QelResumeKind demand_resume_kind;

static inline int QelDemand_Check(PyObject *o) {
    return PyObject_TypeCheck(o, &QelDemandCallableType.type);
}

// Calls `callable` with the argument tuple (NULL for none) and keyword
// dictionary (NULL for none) and returns its settled result (a new reference),
// or NULL with an exception set. It never suspends.
PyObject *Qelvani_DemandSync(PyObject *callable, PyObject *args, PyObject *kwargs);
// The same for vector-call arguments (nargs without the offset flag): the
// result, or NULL, is stored in *result. 0, or -1 with an exception set.
int Qelvani_DemandSyncVector(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, PyObject **result);
// Runs an evaluator callable to completion in a context that denies
// suspension. host_slot (may be NULL) is where an idle context is kept
// between calls: taken out for the call, refilled afterwards when still
// empty. A new reference, or NULL with an exception set.
PyObject *demand_run_qelvani(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, PyObject **host_slot);
// Takes the reference to a result obtained outside the evaluator and returns
// the plain result: the value itself when it is not awaitable (futures and
// `defer` included), else what the awaitable returns in its first step.
PyObject *demand_finish_value(PyObject *value);
// The step of demand_resume_kind.
QelOpResult demand_resume(QelEvalState *es, void *state, PyObject *value);

// `demand(value)`: the value itself when it already is a demand, else a new
// demand wrapping it. A new reference, or NULL with an exception set.
PyObject *QelDemand_New(PyObject *value);
// The callable a demand wraps (borrowed), or NULL when none is set. Raises
// nothing.
PyObject *QelDemand_GetWrapped(PyObject *demand);
// The host call of a demand object: its wrapped callable on the demand path.
PyObject *QelDemand_CallVector(PyObject *demand, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames);
// The repr of a demand object: "<PREFIX 'name'>" with the repr of the wrapped
// callable's __name__, "<PREFIX <lambda>>" when that cannot be read, and
// "<PREFIX ?>" when nothing is wrapped.
PyObject *qel_demand_repr_as(PyObject *self, const char *prefix);
// Sets a pending QelvaniSyncViolation with the message; when the instance
// cannot be made, that failure is pending instead.
void qel_demand_set_sync_violation(const char *message);
