#include "bytecode.h"

int qelvani_bytecode_init(PyObject *module) { return 0; }

int qelvani_bytecode_clear(PyObject *module) { return 0; }
