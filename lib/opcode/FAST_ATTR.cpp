// FAST_ATTR loads an attribute of an object from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR, Fast, Attr, None, Load, None, 0)
