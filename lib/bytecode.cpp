#include "bytecode.h"

#include "opcodes.h"

int qelvani_bytecode_init(PyObject *module) { return qel_opcodes_init(module); }

int qelvani_bytecode_clear(PyObject *module) {
    qel_opcodes_clear();
    return 0;
}
