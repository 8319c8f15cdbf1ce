// ATTR_TAKE takes (loads, then deletes) an attribute of an object from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR_TAKE, Stack, Attr, None, Take, None, 0)
