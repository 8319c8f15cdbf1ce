// ITEM_CONST_INPLACE_CONST updates in place an item of a container from the value stack under a
// key from a constant (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_INPLACE_CONST, Stack, Item, Const, Inplace, Const, 0)
