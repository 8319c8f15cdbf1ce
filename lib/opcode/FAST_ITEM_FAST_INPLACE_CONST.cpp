// FAST_ITEM_FAST_INPLACE_CONST updates in place an item of a container from a fast slot under a
// key from a fast slot (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_INPLACE_CONST, Fast, Item, Fast, Inplace, Const, 0)
