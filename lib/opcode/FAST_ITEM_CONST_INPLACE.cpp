// FAST_ITEM_CONST_INPLACE updates in place an item of a container from a fast slot under a key
// from a constant (right operands from the value stack, counted).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_INPLACE, Fast, Item, Const, Inplace, Stack, 0)
