// ITEM_VAR_INPLACE updates in place an item of a container from the value stack under a key from a
// name (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_INPLACE, Stack, Item, Var, Inplace, Stack, 0)
