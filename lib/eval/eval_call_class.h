// Construction of built classes at compiled call sites.
//
// Called from compiled code, a class that class building made, whose
// metaclass is exactly `type`, whose `__new__` is the default
// `object.__new__` and whose `__init__` is the Procedure class building made
// around a compiled function, is constructed without the host's type call
// and without the drive of its own that the Procedure would start for
// `__init__`: the instance is allocated as `object.__new__` allocates it, and
// `__init__`'s frame is entered, with the instance in front of the
// arguments, through the ordinary compiled-call entry. Below that frame lies
// a native frame that stands for the root frame of the drive the host's call
// would have run (QEL_FRAME_DRIVE_ROOT): it denies suspension, frames above
// it count their depth from it, a raise stops there, and its step ends the
// stand-in drive as the host's call ends it (records, handled exception,
// recursion count, the result dropped) and returns the instance.
//
// What the host's call of such a class consists of is kept per type in a
// small cache, checked by the type's version tag; a class whose version
// tags ran out has its `__init__` and `__new__` looked up afresh on every
// call instead. Any other class, or any call this unit does not take, goes
// the host's way.
#pragma once

#include "lib.h"

#include "eval/eval_call.h"

// True when `callable` may be a class this unit constructs: a heap type whose
// metaclass is exactly `type`. The call paths test it before they vectorcall
// a host callable.
static inline bool qel_call_class_candidate(PyObject *callable) {
    return Py_IS_TYPE(callable, &PyType_Type) &&
           (reinterpret_cast<PyTypeObject *>(callable)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

// The construction for a call body (not a tail call): the arguments are the
// `window` values at the top of caller_slot (flags as the body's). True when
// the call was taken, with its result in *out: NORMAL or POLL with
// `__init__`'s frame installed, or RAISE; the window has been dropped from
// caller_slot and an owned callable released. False, nothing touched, when
// the call takes the host's way.
bool qel_call_class_body(QelEvalState *es, QelSegment **caller_slot, size_t window,
                         PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                         PyObject *kwnames, unsigned flags, QelOpResult *out);

// The same for qel_call_dispatch (arguments borrowed, nothing owned, not a
// tail call); the result is normalised as dispatch results are.
bool qel_call_class_dispatch(QelEvalState *es, PyObject *callable, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames, QelOpResult *out);

// Forgets the per-type cache and releases the unit's names (the eval unit's
// clear).
void qel_call_class_clear(void);
