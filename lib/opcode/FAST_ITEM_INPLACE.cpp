// FAST_ITEM_INPLACE updates in place an item of a container from a fast slot under a key from the
// value stack (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_INPLACE, Fast, Item, Stack, Inplace, Stack, 0)
