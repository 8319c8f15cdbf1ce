// The by-name forms' direct case: a name that the frame namespace binds to
// one of its fast slots, found without the namespace unit's general lookup.
// Names are never cached; each run looks the name up again. (The reads of
// names held in cells are qel_var_peek's, with the frame-namespace check.)
#pragma once

#include "lib.h"

#include "eval/eval_state.h"
#include "namespace.h"

// The raw fast slot that the frame namespace binds `name` to, when the
// general lookup would find it there straight away: the namespace is exactly
// a Namespace or CollectorNamespace without a bindings dictionary (which the
// lookup consults first), the name is one of its slot names by identity and
// the slot is raw. Answers the slot index, or -1 when the general lookup must
// answer (a bindings dictionary, a name equal but not identical to a slot
// name, a cell, another namespace kind, no namespace). Runs no host code.
static inline Py_ssize_t qel_var_raw_slot(QelEvalState *es, PyObject *name) {
    PyObject *o = es->namespace_;
    if (!o || !QelNamespace_CheckFast(o)) return -1;
    QelNamespace *ns = qel_ns_cast(o);
    if (ns->core.binds) return -1;
    Py_ssize_t i = qel_ns_slot_by_identity(ns, name);
    return i >= 0 && qel_ns_is_raw(ns, i) ? i : -1;
}
