// Opcode metadata: the opcode numbers, operand styles, operators, comparison
// kinds and extent kinds, and the tables derived from the opcode list in
// opcodes.incl.
#pragma once

#include "lib.h"

// Builds the Python enums and registers the opcode metadata on the module.
int qel_opcodes_init(PyObject *module);
void qel_opcodes_clear();
