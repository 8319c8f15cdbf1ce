// ITEM loads an item of a container from the value stack under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM, Stack, Item, Stack, Load, None, 0)
