// FAST_ITEM loads an item of a container from a fast slot under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM, Fast, Item, Stack, Load, None, 0)
