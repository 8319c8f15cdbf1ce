#include "formals.h"

int qelvani_formals_init(PyObject *module) { return 0; }

int qelvani_formals_clear(PyObject *module) { return 0; }
