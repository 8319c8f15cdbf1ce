// The inline release steps of the handlers' fast paths: a reference dropped
// without a call when that cannot deallocate the object.
#pragma once

#include "lib.h"

// True when dropping one reference to o cannot deallocate it: o is immortal,
// or another holder remains. A body that must know that none of several
// releases frees anything tests them all with this before making any.
static inline bool qel_release_is_safe(PyObject *o) { return _Py_IsImmortal(o) || Py_REFCNT(o) > 1; }

// Drops one reference that qel_release_is_safe answered for, without a call
// (no effect on an immortal object).
static inline void qel_release_known_safe(PyObject *o) { Py_SET_REFCNT(o, Py_REFCNT(o) - 1); }

// Drops one reference to o without a call when that cannot deallocate it and
// answers true; answers false with nothing done when the reference is the
// last one. The caller then continues into its cold path for the release, so
// a fast path built on this makes no call and saves no registers.
static inline bool qel_release_unless_last(PyObject *o) {
    if (!qel_release_is_safe(o)) return false;
    qel_release_known_safe(o);
    return true;
}
