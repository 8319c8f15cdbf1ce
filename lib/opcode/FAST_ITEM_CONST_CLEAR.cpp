// FAST_ITEM_CONST_CLEAR deletes an item of a container from a fast slot under a key from a
// constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_CLEAR, Fast, Item, Const, Clear, None, 0)
