// CALL_FAST_ATTR_NAMES calls a named attribute of a fast slot's value with
// arguments and keyword values.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST_ATTR_NAMES, Fast, true, Names)
