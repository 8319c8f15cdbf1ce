// CALL_VAR calls the value of a variable with the n stack arguments.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR, Var, false, Plain)
