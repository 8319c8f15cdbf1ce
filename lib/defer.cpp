#include "defer.h"

int qelvani_defer_init(PyObject *module) { return 0; }

int qelvani_defer_clear(PyObject *module) { return 0; }
