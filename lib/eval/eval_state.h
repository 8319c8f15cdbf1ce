// The evaluation state: the registers of one drive of the evaluator.
//
// The struct itself is laid out with the context in eval_context.h; this
// header adds the small operations on it that the chain and the evaluator
// share.
#pragma once

#include "lib.h"

#include "eval/eval_context.h"

// Raises RecursionError "maximum recursion depth exceeded"; always -1. Every
// frame push that would exceed the state's recursion limit reports this way.
int qel_eval_recursion_error(void);
