// CALL_FAST_NAMES calls a fast slot's value with stack arguments and keyword
// values.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST_NAMES, Fast, false, Names)
