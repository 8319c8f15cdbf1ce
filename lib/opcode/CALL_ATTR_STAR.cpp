// CALL_ATTR_STAR calls a named attribute of the object below a star operand.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_ATTR_STAR, Stack, true, Star)
