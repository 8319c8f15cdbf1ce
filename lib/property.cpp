#include "property.h"

int qelvani_property_init(PyObject *module) { return 0; }

int qelvani_property_clear(PyObject *module) { return 0; }
