// What may run while an exception's records are left unmade.
//
// Raise processing leaves the records and synthetic frames of a fresh
// exception unmade while nothing can look at the exception: no host code
// runs, no poll is taken and the exception is handed to nothing that could
// keep it unseen. These tests decide, without running anything, whether a
// step of the raise walk or the instructions of a handler keep to that:
// they release only references whose release frees nothing that runs host
// code, and they make no call but to a builtin that runs none.
#pragma once

#include "lib.h"

#include "eval.h"
#include "eval/eval_state.h"

// Whether releasing these references, together and in any order, can run no
// host code: each either leaves its object alive (counting how often it is
// among them) or frees a host number, string or bytes object.
bool qel_unseen_releases(PyObject *const *objs, size_t n);

// Whether emptying the top segment of `block` releases only such references.
bool qel_unseen_block_clear(QelSegment **block);

// Whether the raise walk's pop of `frame`, the chain top and current frame,
// gives the frame back to its function's frame cache releasing only such
// references (its locals, its stack and the function).
bool qel_unseen_frame_pop(QelEvalState *es, QelDynFrame *frame);

// Whether the raise walk's unlink of `node`, the chain top, releases only
// such references: a loop, or a try whose region is done or whose handler
// gives back the handled exception it saved.
bool qel_unseen_unlink(QelEvalState *es, QelDynNode *node);

// Whether the handler of `node`, a TRY node at the chain top, having caught
// `exc` (a fresh exception that the handler does not keep), is sure to reach
// its region's POP_TRY through instructions that, run by the handlers their
// opcodes have on the values they find, make no call but to a builtin
// method, len or str that runs no host code on its arguments, never poll
// and let nothing look at `exc`.
bool qel_unseen_handler(QelEvalState *es, QelDynNode *node, PyObject *exc);

// Finds the builtins the handler test knows (part of the eval unit's
// start-up): 0, or -1 with an exception set; and lets them go (its clear).
int qel_unseen_init(void);
void qel_unseen_clear(void);
