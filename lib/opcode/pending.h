// Services of other units that the access and branch handlers call, declared
// with the signatures those units define them with. Until a unit's own
// definition is linked, pending.cpp supplies a weak stand-in that raises
// SystemError, so the module links and loads; the unit's strong definition
// replaces the stand-in at link time.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_state.h"

// The value stack (block = the slot holding a segment).
int QelStack_PUSH(QelSegment **block, PyObject *value);
int QelStack_PushRef(QelSegment **block, PyObject *value);
PyObject *QelStack_PopRef(QelSegment **block);
PyObject **QelStack_TailPtr(QelSegment *segment, size_t n);
int QelStack_DropNoErr(QelSegment **block, size_t n);

// Iteration: the iterator of an iterable, and the step of the next opcodes
// (takes over the references to the iterator and the default).
PyObject *qel_iter_acquire(PyObject *iterable);
QelOpResult object_next_step(QelEvalState *es, PyObject *iterator, PyObject *dflt, uint32_t n);
