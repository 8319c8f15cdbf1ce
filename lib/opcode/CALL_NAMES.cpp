// CALL_NAMES calls the callable below its n arguments and keyword values; the
// names tuple is the stack top.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_NAMES, Stack, false, Names)
