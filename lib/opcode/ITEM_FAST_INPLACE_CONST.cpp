// ITEM_FAST_INPLACE_CONST updates in place an item of a container from the value stack under a key
// from a fast slot (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_INPLACE_CONST, Stack, Item, Fast, Inplace, Const, 0)
