// CALL calls the callable below its n arguments on the value stack.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL, Stack, false, Plain)
