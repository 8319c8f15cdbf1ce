// The opcode handlers op_<NAME>, one per opcode of opcodes.incl, each defined
// in lib/opcode/<NAME>.cpp (or stamped, with its family, from one of the
// headers there). The declarations are hidden, so an opcode without a handler
// fails the link. C linkage gives each handler its plain name and makes a
// definition whose signature differs from QelThreadFn a compile error.
//
// The TAIL_CALL names are declared with the rest but never defined nor
// entered: their table entries are the CALL handlers, which read the tail
// flag from the instruction's opcode.
#pragma once

#include "eval.h"

extern "C" {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) \
    [[gnu::visibility("hidden")]] QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val);
#include "opcodes.incl"
}
