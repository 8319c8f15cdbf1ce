#include "ref.h"

int qelvani_ref_init(PyObject *module) { return 0; }

int qelvani_ref_clear(PyObject *module) { return 0; }
