// VAR_ITEM_VAR_INPLACE updates in place an item of a container from a name under a key from a name
// (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_INPLACE, Var, Item, Var, Inplace, Stack, 0)
