// ITEM_INPLACE_CONST updates in place an item of a container from the value stack under a key from
// the value stack (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_INPLACE_CONST, Stack, Item, Stack, Inplace, Const, 0)
