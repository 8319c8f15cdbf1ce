// VAR_ITEM_INPLACE updates in place an item of a container from a name under a key from the value
// stack (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_INPLACE, Var, Item, Stack, Inplace, Stack, 0)
