// ITEM_CLEAR deletes an item of a container from the value stack under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CLEAR, Stack, Item, Stack, Clear, None, 0)
