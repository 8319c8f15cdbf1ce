// ATTR_INPLACE updates in place an attribute of an object from the value stack (right operands
// from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR_INPLACE, Stack, Attr, None, Inplace, Stack, 0)
