// FAST_ITEM_FAST_TAKE takes (loads, then deletes) an item of a container from a fast slot under a
// key from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_TAKE, Fast, Item, Fast, Take, None, 0)
