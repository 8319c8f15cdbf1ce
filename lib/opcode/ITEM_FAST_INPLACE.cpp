// ITEM_FAST_INPLACE updates in place an item of a container from the value stack under a key from
// a fast slot (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_INPLACE, Stack, Item, Fast, Inplace, Stack, 0)
