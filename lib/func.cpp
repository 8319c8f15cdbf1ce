#include "func.h"

int qelvani_func_init(PyObject *module) { return 0; }

int qelvani_func_clear(PyObject *module) { return 0; }
