// ATTR_CLEAR deletes an attribute of an object from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR_CLEAR, Stack, Attr, None, Clear, None, 0)
