// Delivery of returns, yields and awaits: where a value goes when compiled
// code returns, yields or awaits (the caller frame's stack, a native frame's
// armed resume step, an iteration receiver, the driver), the revival of a
// suspended context, and the native-frame services used by resume steps
// written outside compiled code.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_chain.h"

// The events the run loop applies; `val` is owned by the callee.
QelOpResult eval_event_return(QelEvalState *es, PyObject *val);
QelOpResult eval_event_return_at_frame(QelEvalState *es, PyObject *val);
QelOpResult eval_event_return_unwind(QelEvalState *es, PyObject *val);
QelOpResult eval_event_yield(QelEvalState *es, QelDynNode *gen, PyObject *val);
QelOpResult eval_event_await(QelEvalState *es, PyObject *val);

// For a return into `parent`, a frame with an armed step: 1 when the child
// frame was popped and the step taken (disarmed) into *resume / *state, 0
// when the value is an awaitable that the general path must settle first,
// -1 with an exception set (the value is released).
int qel_return_take_resume(QelEvalState *es, QelDynFrame *parent, PyObject *val,
                           const QelResumeKind **resume, void **state);

// Carries a held-back return to a delimited-return marker, and resumes a
// return held back as an obligation (the obligation is emptied).
QelOpResult qel_eval_route_delim_return(QelEvalState *es, QelDynNode *delim, PyObject *val);
QelOpResult QelEval_ResumeReturn(QelEvalState *es, QelObligation *ob);

// Revives a context suspended by a yield or an await with what was sent or
// thrown into it (all borrowed).
QelEvalMode revive_yield(QelEvalState *es, PyObject *send_val, PyObject *throw_typ,
                         PyObject *throw_exc);
QelOpResult entry_revive_await(QelEvalState *es, PyObject *send_val, PyObject *throw_typ,
                               PyObject *throw_exc, QelEvalMode *mode, QelObligation *ob);

// The final result of a native step that returns `value` (owned); a given
// cache slot receives the frame when the return frees it.
QelOpResult QelNativeFrame_ReturnToCache(QelEvalState *es, PyObject *value, QelDynFrame **cache);
// QelNativeFrame_ReturnToCache(es, value, NULL), with the return event its
// result asks for made at once when the frame is the whole chain (the root
// of the drive, nothing above or below it): the context is marked dead and
// the drive ends with {RETURN, value}, as the run loop would end it.
QelOpResult QelNativeFrame_ReturnFromRoot(QelEvalState *es, PyObject *value);

// Pops the native frame at the chain top, its step done, as a return frees
// it: parked in the cache slot when one is given. 0, or -1 with an exception
// set.
int QelNativeFrame_PopToCache(QelEvalState *es, QelDynFrame **cache);

// The same return when the native frame (the chain top, its step done) was
// installed for a compiled for-each right below it whose store step waits:
// the frame is popped into the cache slot and `value` (stolen) stored by the
// consumer's step at once. 1: stored, dispatch goes on at the consumer's pc;
// 2: delivered for the prologue to hand over; -1: failed with an exception
// set; 0: the chain has another shape and nothing was done.
int QelNativeFrame_ReturnToForEach(QelEvalState *es, PyObject *value, QelDynFrame **cache);
