// ATTR_REF makes a reference to an attribute of an object from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR_REF, Stack, Attr, None, Ref, None, 0)
