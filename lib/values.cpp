#include "values.h"

int qelvani_values_init(PyObject *module) { return 0; }

int qelvani_values_clear(PyObject *module) { return 0; }
