// CALL_FAST_STAR calls a fast slot's value with star operands.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST_STAR, Fast, false, Star)
