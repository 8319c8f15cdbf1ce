#include "transform.h"

int qelvani_transform_init(PyObject *module) { return 0; }

int qelvani_transform_clear(PyObject *module) { return 0; }
