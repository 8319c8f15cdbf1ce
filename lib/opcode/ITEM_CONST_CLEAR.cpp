// ITEM_CONST_CLEAR deletes an item of a container from the value stack under a key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_CLEAR, Stack, Item, Const, Clear, None, 0)
