// CALL_VAR_ATTR_STAR calls a named attribute of a variable's value with star
// operands.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR_ATTR_STAR, Var, true, Star)
