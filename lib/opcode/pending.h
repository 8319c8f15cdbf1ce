// Services of other units that the access and object handlers call,
// declared with the signatures those units define them with: the iterator of
// an iterable here, the iteration requests in eval/eval_iter.h. Until a
// unit's own definition is linked, pending.cpp supplies a weak stand-in that
// raises SystemError, so the module links and loads; the unit's strong
// definition replaces the stand-in at link time.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_state.h"
#include "stack.h"

// A new reference to the iterator of an iterable, or NULL.
PyObject *qel_iter_acquire(PyObject *iterable);
