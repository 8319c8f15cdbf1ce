// CALL_FAST calls a fast slot's value with the n stack arguments; a simple
// function with a cached frame is entered inline.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST, Fast, false, Plain)
