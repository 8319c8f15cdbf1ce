// CALL_ATTR calls a named attribute of the object below the n arguments.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_ATTR, Stack, true, Plain)
