#include "dynchain.h"

int qelvani_dynchain_init(PyObject *module) { return 0; }

int qelvani_dynchain_clear(PyObject *module) { return 0; }
