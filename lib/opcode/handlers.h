// The opcode handlers op_<NAME>, one per opcode of opcodes.incl. A handler is
// defined in lib/opcode/<NAME>.cpp; until then the eval unit supplies a weak
// stand-in that raises SystemError, and a handler file's definition replaces
// it at link time. C linkage gives each handler its plain name and makes a
// definition whose signature differs from QelThreadFn a compile error.
//
// The TAIL_CALL names are declared with the rest but are never entered: their
// table entries are the CALL handlers, which read the tail flag from the
// instruction's opcode.
#pragma once

#include "eval.h"

extern "C" {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) \
    QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val);
#include "opcodes.incl"
}
