// CALL_FAST_ATTR calls a named attribute of a fast slot's value; a simple
// method with a cached frame is entered inline, the object in slot 0.
#include "opcode/call_ops.h"

QEL_CALL_HANDLER(CALL_FAST_ATTR, Fast, true, Plain)
