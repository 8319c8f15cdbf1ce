// The defaults of positional calls that leave formals out. A function of
// plain formals (pos, kwd and kwd_only groups only) called with fewer
// positional arguments than formals binds the rest from its defaults: the
// full binder looks each one up by name on every call. The function keeps
// what that lookup finds, per slot, for the version of the defaults dict it
// read, so that the call paths entering a cached frame by slot can fill the
// left-out formals without the binder. Only a call whose every left-out
// formal has a default is served; any other shape (a pos formal left out, a
// formal without a default, too many arguments) goes to the binder, which
// raises what it raises.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "formals.h"
#include "func.h"
#include "namespace.h"

// Reads the defaults again from the formals' defaults dict and records its
// identity and version. Served only when every formal that may take a
// default is named by an exact str and every key of the dict is an exact
// str, so that the lookups run no host code; otherwise, or without any
// default, no call is served. Raises nothing.
void qel_function_defaults_refresh(QelFunction *f);

// True when the recorded defaults are those of the formals' defaults dict
// as it is now: the same dict (or none) at the same version.
[[gnu::always_inline]] static inline bool qel_function_defaults_current(QelFunction *f) {
    PyObject *d = reinterpret_cast<QelFormals *>(f->formals)->defaults;
    return d == f->dflt_dict && (!d || qel_dict_version(d) == f->dflt_version);
}

// True when the record says that the defaults complete a positional call of
// n arguments: n is at least dflt_min (the pos formals and every kwd formal
// before the first left out are given) and at most the pos and kwd formals,
// and the kwd_only formals all have defaults. Valid while the record is
// current.
[[gnu::always_inline]] static inline bool qel_function_defaults_cover(const QelFunction *f,
                                                                     Py_ssize_t n) {
    return n >= f->dflt_min && n <= f->dflt_max;
}

// The same answer for the defaults dict as it is now: the record is read
// again first when the dict changed.
static inline bool qel_function_defaults_complete(QelFunction *f, Py_ssize_t n) {
    if (!qel_function_defaults_current(f)) qel_function_defaults_refresh(f);
    return qel_function_defaults_cover(f, n);
}

// Stores the recorded defaults of slots from..plain_arity1 - 2 into a call
// namespace whose slots there are raw and empty, as new references (none
// when `from` is the number of formals). Valid while the record is current
// and covers `from`: check, then fill, with no host code run in between.
[[gnu::always_inline]] static inline void qel_function_fill_defaults(QelFunction *f,
                                                                     QelNamespace *q,
                                                                     Py_ssize_t from) {
    const Py_ssize_t total = f->plain_arity1 - 1;
    for (Py_ssize_t s = from; s < total; s++) q->fast[s] = Py_NewRef(f->dflt_values[s]);
}

// True when the first `total` slots of a namespace are raw and empty: a
// cached frame's reset slots, which take values without releasing any.
[[gnu::always_inline]] static inline bool qel_ns_first_slots_free(QelNamespace *q,
                                                                  Py_ssize_t total) {
    if (total > 64 || total > static_cast<Py_ssize_t>(q->u.fast.fast_locals)) return false;
    const uint64_t mask = qel_ns_raw_mask_first(total);
    if ((q->core.fast_raw[0] & mask) != mask) return false;
    for (Py_ssize_t i = 0; i < total; i++) {
        if (q->fast[i]) return false;
    }
    return true;
}
