// ITEM_FAST loads an item of a container from the value stack under a key from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST, Stack, Item, Fast, Load, None, 0)
