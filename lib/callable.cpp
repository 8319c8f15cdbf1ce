#include "callable.h"

int qelvani_callable_init(PyObject *module) { return 0; }

int qelvani_callable_clear(PyObject *module) { return 0; }
