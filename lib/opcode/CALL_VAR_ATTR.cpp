// CALL_VAR_ATTR calls a named attribute of a variable's value with the n stack
// arguments.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR_ATTR, Var, true, Plain)
