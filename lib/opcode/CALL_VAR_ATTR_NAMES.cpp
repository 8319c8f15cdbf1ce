// CALL_VAR_ATTR_NAMES calls a named attribute of a variable's value with
// arguments and keyword values.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_VAR_ATTR_NAMES, Var, true, Names)
