// CALL_VAR_STAR calls the value of a variable with star operands.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR_STAR, Var, false, Star)
