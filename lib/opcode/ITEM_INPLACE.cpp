// ITEM_INPLACE updates in place an item of a container from the value stack under a key from the
// value stack (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_INPLACE, Stack, Item, Stack, Inplace, Stack, 0)
