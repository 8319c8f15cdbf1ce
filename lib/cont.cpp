#include "cont.h"

int qelvani_cont_init(PyObject *module) { return 0; }

int qelvani_cont_clear(PyObject *module) { return 0; }
