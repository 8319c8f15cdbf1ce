#include "opcodes.h"

int qel_opcodes_init(PyObject *module) { return 0; }

void qel_opcodes_clear() {}
