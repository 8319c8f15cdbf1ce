#include "operator.h"

int qelvani_operator_init(PyObject *module) { return 0; }

int qelvani_operator_clear(PyObject *module) { return 0; }
