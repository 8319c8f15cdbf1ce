// ITEM_CONST_TAKE takes (loads, then deletes) an item of a container from the value stack under a
// key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_TAKE, Stack, Item, Const, Take, None, 0)
