#include "namespace.h"

int qelvani_namespace_init(PyObject *module) { return 0; }

int qelvani_namespace_clear(PyObject *module) { return 0; }
