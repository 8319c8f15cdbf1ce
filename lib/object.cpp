#include "object.h"

int qelvani_object_init(PyObject *module) { return 0; }

int qelvani_object_clear(PyObject *module) { return 0; }
