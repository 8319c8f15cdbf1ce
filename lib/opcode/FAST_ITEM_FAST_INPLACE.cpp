// FAST_ITEM_FAST_INPLACE updates in place an item of a container from a fast slot under a key from
// a fast slot (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_INPLACE, Fast, Item, Fast, Inplace, Stack, 0)
