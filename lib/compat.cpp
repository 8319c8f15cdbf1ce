#include "compat.h"

int qelvani_compat_init(PyObject *module) { return 0; }

int qelvani_compat_clear(PyObject *module) { return 0; }
