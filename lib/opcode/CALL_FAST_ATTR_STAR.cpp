// CALL_FAST_ATTR_STAR calls a named attribute of a fast slot's value with star
// operands.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST_ATTR_STAR, Fast, true, Star)
