#include "pair.h"

int qelvani_pair_init(PyObject *module) { return 0; }

int qelvani_pair_clear(PyObject *module) { return 0; }
