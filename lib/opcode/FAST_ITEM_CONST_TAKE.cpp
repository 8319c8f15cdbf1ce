// FAST_ITEM_CONST_TAKE takes (loads, then deletes) an item of a container from a fast slot under a
// key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_TAKE, Fast, Item, Const, Take, None, 0)
