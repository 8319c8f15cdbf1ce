#include "iter.h"

int qelvani_iter_init(PyObject *module) { return 0; }

int qelvani_iter_clear(PyObject *module) { return 0; }
