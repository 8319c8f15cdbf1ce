// Small operations on the evaluation state shared by the chain and the evaluator.
#include "eval/eval_state.h"

int qel_eval_recursion_error(void) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
}
