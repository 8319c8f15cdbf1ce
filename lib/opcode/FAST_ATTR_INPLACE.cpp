// FAST_ATTR_INPLACE updates in place an attribute of an object from a fast slot (right operands
// from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR_INPLACE, Fast, Attr, None, Inplace, Stack, 1)
