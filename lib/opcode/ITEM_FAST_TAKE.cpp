// ITEM_FAST_TAKE takes (loads, then deletes) an item of a container from the value stack under a
// key from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_TAKE, Stack, Item, Fast, Take, None, 0)
