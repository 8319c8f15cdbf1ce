// CALL_STAR calls the callable below a positional iterable and/or a keyword
// mapping.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_STAR, Stack, false, Star)
