// FAST_ITEM_CLEAR deletes an item of a container from a fast slot under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CLEAR, Fast, Item, Stack, Clear, None, 0)
