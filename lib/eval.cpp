#include "eval.h"

// The eval unit also starts and clears the dynamic-chain unit.
int qelvani_eval_init(PyObject *module) { return qelvani_dynchain_init(module); }

int qelvani_eval_clear(PyObject *module) { return qelvani_dynchain_clear(module); }
