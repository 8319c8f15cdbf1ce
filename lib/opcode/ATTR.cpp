// ATTR loads an attribute of an object from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR, Stack, Attr, None, Load, None, 0)
