// ITEM_CONST loads an item of a container from the value stack under a key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST, Stack, Item, Const, Load, None, 0)
