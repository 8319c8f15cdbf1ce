// ITEM_FAST_STORE_CONST stores into an item of a container from the value stack under a key from a
// fast slot (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_STORE_CONST, Stack, Item, Fast, Store, Const, 0)
