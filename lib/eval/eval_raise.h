// Raise processing and traceback records.
//
// Every error in compiled code ends in process_raise: a continuation request,
// an error inside a generator body spliced onto a consumer, an error for a
// native frame's armed step, or an error that the raise walk carries down the
// chain to a handler or out of the drive. An error that leaves a drive
// carries `__qelvani_dynchain__`, a list of records of the frames it crossed
// or left behind (innermost first), and synthetic host frames in its
// traceback so that host tracebacks show where it happened in compiled code.
// A caught error gets them when its handler takes it, unless nothing can
// look at it before its handler lets it go; then they are made only when
// something could look, which is usually never. The records of the frames
// an error crosses wait likewise while the walk's steps run no host code.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_state.h"

// What the pending exception means for the drive: REPROLOGUE (a handler, a
// native step or a continuation takes over), AWAIT (a leave step on the way
// awaits), RAISE (the error leaves the drive) or FATAL (the chain is broken).
QelOpResult process_raise(QelEvalState *es);

// Records the current frame as crossed in the pending exception's records
// (after the records of the frames crossed before, which are made first
// when they wait).
void qel_eval_note_crossed_frame(QelEvalState *es);

// qel_eval_note_crossed_frame for the raise walk when its next step runs no
// host code: the record of a fresh exception waits, with those of the
// frames crossed before, until something could look at it; the walk then
// makes them (qel_eval_crossed_records_due) or a catch takes them over.
void qel_eval_note_crossed_frame_unseen(QelEvalState *es);

// Makes the records that wait for the frames the raise walk crossed, as
// qel_eval_note_crossed_frame would have made them; called before any step
// of the walk that could run host code, and when the walk ends.
void qel_eval_crossed_records_due(void);

// The pending exception, taken by the handler of `node`, a TRY or FINALLY
// node (a new reference; NULL when none is pending; the error indicator is
// left clear): the current frame is recorded in its records and the
// synthetic frames of its untraced records are added to its traceback. A
// TRY whose handler lets a fresh exception go unseen leaves that to later
// (qel_eval_catch_records_due), with the records of the frames the walk
// crossed.
PyObject *qel_eval_take_caught(QelEvalState *es, QelDynNode *node);

// The TRY node whose caught exception still has its records to make, or
// NULL. While it is set the handler runs instructions that cannot look at
// the exception; everything that could makes the records first.
extern QelDynNode *qel_eval_pending_catch_node;

// Makes the records that wait now, as the walk and the catch would have made
// them (an error that is pending stays pending).
void qel_eval_make_pending_catch(void);

// Called where something could look at a caught exception: makes the
// records of a pending catch.
static inline void qel_eval_catch_records_due(void) {
    if (qel_eval_pending_catch_node) [[unlikely]] qel_eval_make_pending_catch();
}

// Called by a TRY node right before it gives back the handled exception it
// saved, which lets its own caught exception go: the records of its pending
// catch are dropped when nothing else holds the exception (it dies unseen),
// made otherwise.
void qel_eval_pending_catch_gives_back(QelDynNode *node);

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

// Makes the shapes records and synthetic globals are copied from (part of
// the eval unit's start-up): 0, or -1 with an exception set.
int qel_eval_raise_init(void);

// Releases the shapes and the synthetic code objects kept for the traceback
// frames (the eval unit's clear).
void qel_eval_raise_clear(void);
