// FAST_ITEM_INPLACE_CONST updates in place an item of a container from a fast slot under a key
// from the value stack (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_INPLACE_CONST, Fast, Item, Stack, Inplace, Const, 0)
