// Services of other units that the access handlers call, declared with the
// signatures those units define them with: the step of the next opcodes (the
// iterator of an iterable comes from the iteration requests). Until a unit's own definition
// is linked, pending.cpp supplies a weak stand-in that raises SystemError, so
// the module links and loads; the unit's strong definition replaces the
// stand-in at link time.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_iter.h"
#include "eval/eval_state.h"
#include "stack.h"

// Takes over the references to the iterator and the default (NULL when n is
// 1); pushes the next item (or the default) and answers NORMAL, or answers
// RAISE, REPROLOGUE or AWAIT.
QelOpResult object_next_step(QelEvalState *es, PyObject *iterator, PyObject *dflt, uint32_t n);
