#include "demand.h"

int qelvani_demand_init(PyObject *module) { return 0; }

int qelvani_demand_clear(PyObject *module) { return 0; }
