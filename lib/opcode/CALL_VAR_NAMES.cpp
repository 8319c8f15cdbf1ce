// CALL_VAR_NAMES calls the value of a variable with stack arguments and
// keyword values.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR_NAMES, Var, false, Names)
