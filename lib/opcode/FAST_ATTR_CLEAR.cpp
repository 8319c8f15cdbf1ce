// FAST_ATTR_CLEAR deletes an attribute of an object from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR_CLEAR, Fast, Attr, None, Clear, None, 0)
