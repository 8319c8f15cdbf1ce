// CALL_ATTR_NAMES calls a named attribute of the object below the arguments
// and keyword values.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_ATTR_NAMES, Stack, true, Names)
