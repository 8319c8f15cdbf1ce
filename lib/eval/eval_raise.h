// Raise processing and traceback records.
//
// Every error in compiled code ends in process_raise: a continuation request,
// an error inside a generator body spliced onto a consumer, an error for a
// native frame's armed step, or an error that the raise walk carries down the
// chain to a handler or out of the drive. An error that leaves a drive
// carries `__qelvani_dynchain__`, a list of records of the frames it crossed
// or left behind (innermost first), and synthetic host frames in its
// traceback so that host tracebacks show where it happened in compiled code.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_state.h"

// What the pending exception means for the drive: REPROLOGUE (a handler, a
// native step or a continuation takes over), AWAIT (a leave step on the way
// awaits), RAISE (the error leaves the drive) or FATAL (the chain is broken).
QelOpResult process_raise(QelEvalState *es);

// Records the current frame as crossed in the pending exception's records.
void qel_eval_note_crossed_frame(QelEvalState *es);

// Adds synthetic host frames for the untraced records of a fetched exception;
// *tb receives the extended traceback. Never fails.
void qel_eval_inject_recorded_frames(PyObject **type, PyObject **value, PyObject **tb);

// Prepares the pending exception to leave the drive (records of the frames
// still on the chain, synthetic frames) and marks the context dead.
void qel_eval_prepare_boundary_raise(QelContext *ctx, QelEvalState *es);

// What the boundary raise does to the pending exception's records and
// traceback, for an error leaving through a frame that stands for the root
// of a drive of its own (QEL_FRAME_DRIVE_ROOT) while the drive goes on: the
// frames from the chain top down to `root` get their records, and the
// untraced records their synthetic frames, as when that drive ended.
void qel_eval_prepare_drive_root_raise(QelEvalState *es, QelDynFrame *root);

// One traceback record for `frame` (a new dictionary, NULL only when the
// dictionary cannot be made), and whether a records list holds one for it.
PyObject *dynchain_frame_meta(QelDynFrame *frame, int crossed);
int dynchain_record_has_frame(PyObject *list, QelDynFrame *frame);

// Releases the synthetic code objects kept for the traceback frames (the eval
// unit's clear).
void qel_eval_raise_clear(void);
