// The inline release step of the handlers' fast paths.
#pragma once

#include "lib.h"

// Drops one reference to o without a call when that cannot deallocate it
// (o is immortal, or another holder remains) and answers true; answers false
// with nothing done when the reference is the last one. The caller then
// continues into its cold path for the release, so a fast path built on this
// makes no call and saves no registers.
static inline bool qel_release_unless_last(PyObject *o) {
    if (_Py_IsImmortal(o)) return true;
    if (Py_REFCNT(o) == 1) return false;
    Py_SET_REFCNT(o, Py_REFCNT(o) - 1);
    return true;
}
