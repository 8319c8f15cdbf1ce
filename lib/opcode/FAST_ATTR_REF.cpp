// FAST_ATTR_REF makes a reference to an attribute of an object from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR_REF, Fast, Attr, None, Ref, None, 0)
