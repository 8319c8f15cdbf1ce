// The unwind walks: a raised exception (the raise walk), a return to a frame
// below the top (the return walk) and a break or continue to a loop below the
// top (the loop walk) move control down the chain past nodes that must be
// told. Each walk asks nodes whether they consume the event, lets an enabled
// FINALLY take control, unlinks the others with the event, stops at barriers
// and markers, and pauses when a leave step runs as an evaluator frame.
#pragma once

#include "lib.h"

#include "dynchain.h"

// Whether `node` consumes `event` (a QelXferEvent).
QelHandleResult qel_dyn_handle(QelEvalState *es, QelDynNode *node, int event);

// The raise walk: REPROLOGUE (a handler took the exception, or a receiver
// ended its iteration), AWAIT (a leave step awaits; the value is what to
// await), RAISE (the exception leaves the drive; the boundary raise is
// prepared) or FATAL (the chain is inconsistent).
QelOpResult qel_dyn_unwind_raise(QelEvalState *es);

// The return walk down to the frame `stop`. `value` is stolen except on a
// NORMAL result, where the caller still owns it; *took receives the
// delimited-return marker that stopped the walk, if any.
QelOpResult qel_dyn_unwind_return(QelEvalState *es, QelDynNode *stop, PyObject *value, int kind,
                                  QelDynNode **took);

// The loop walk for BREAK or CONTINUE; `result` is stolen.
QelOpResult qel_dyn_unwind_to_loop(QelEvalState *es, int event, PyObject *result);

// The innermost enabled LOOP or FOREACH node, not looking past a
// delimited-return marker; NULL when none.
QelDynNode *qel_dyn_find_loop(QelEvalState *es);

// Unlinks the top with `event` (barriers allowed) until `target` is the top
// or the chain is empty. On REPROLOGUE or AWAIT *pending, when pending is
// not NULL, is the node whose step is in flight.
QelOpResult qel_dyn_unwind_to_node(QelEvalState *es, QelDynNode *target, int event,
                                   QelDynNode **pending);

// A FINALLY takes control of an interrupted transfer: its body runs with
// `value` (stolen) on the cleared block and `kind` as its handling control.
QelOpResult finally_take_control(QelEvalState *es, QelDynNode *fin, PyObject *value, int kind,
                                 int walk);
QelOpResult qel_dyn_finally_take_transfer(QelEvalState *es, QelDynNode *fin);

// The handler pc of a TRY or FINALLY node, and a WITH node's catch pc
// (0xFFFFFFFF without the catch-resume capability).
uint32_t qel_dynnode_raise_handler_pc_for_try_finally(QelEvalState *es, QelDynNode *node);
uint32_t qel_dynnode_catch_resume_pc(QelDynNode *node);

// Makes `carried` (borrowed) the last link of the context chain of `fresh`,
// the error that replaces it, as the host links an error raised while
// another is handled; nothing changes when it is in that chain already, and
// a link of the carried chain back to `fresh` is cut so that no cycle forms.
void qel_exc_supersede_chain(PyObject *fresh, PyObject *carried);

// Stores a held-back return on a node that can carry an obligation (the
// value is stolen, also on failure). 0, or -1 with SystemError.
int qel_dyn_ob_store_return(QelDynNode *node, PyObject *value, int path, QelDynNode *delim);
