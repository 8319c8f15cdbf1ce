#include "partial.h"

int qelvani_partial_init(PyObject *module) { return 0; }

int qelvani_partial_clear(PyObject *module) { return 0; }
