// ITEM_CONST_INPLACE updates in place an item of a container from the value stack under a key from
// a constant (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_INPLACE, Stack, Item, Const, Inplace, Stack, 0)
