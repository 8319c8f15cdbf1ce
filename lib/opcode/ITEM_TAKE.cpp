// ITEM_TAKE takes (loads, then deletes) an item of a container from the value stack under a key
// from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_TAKE, Stack, Item, Stack, Take, None, 0)
