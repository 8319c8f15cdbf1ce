#include "stack.h"

int qelvani_stack_init(PyObject *module) { return 0; }

int qelvani_stack_clear(PyObject *module) { return 0; }
