#include "iterate.h"

int qelvani_iterate_init(PyObject *module) { return 0; }

int qelvani_iterate_clear(PyObject *module) { return 0; }
