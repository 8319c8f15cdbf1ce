// FAST_ITEM_FAST loads an item of a container from a fast slot under a key from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST, Fast, Item, Fast, Load, None, 0)
