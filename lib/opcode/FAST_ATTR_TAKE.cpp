// FAST_ATTR_TAKE takes (loads, then deletes) an attribute of an object from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR_TAKE, Fast, Attr, None, Take, None, 0)
