// FAST_ITEM_CONST loads an item of a container from a fast slot under a key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST, Fast, Item, Const, Load, None, 0)
