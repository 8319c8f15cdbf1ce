// FAST_ITEM_TAKE takes (loads, then deletes) an item of a container from a fast slot under a key
// from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_TAKE, Fast, Item, Stack, Take, None, 0)
