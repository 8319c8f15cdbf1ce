#include "utils.h"

int qelvani_utils_init(PyObject *module) { return 0; }

int qelvani_utils_clear(PyObject *module) { return 0; }
