// ITEM_FAST_CLEAR deletes an item of a container from the value stack under a key from a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_CLEAR, Stack, Item, Fast, Clear, None, 0)
