#include "evaluated.h"

int qelvani_evaluated_init(PyObject *module) { return 0; }

int qelvani_evaluated_clear(PyObject *module) { return 0; }
