// VAR_ATTR_INPLACE updates in place an attribute of an object from a name (right operands from the
// value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR_INPLACE, Var, Attr, None, Inplace, Stack, 0)
