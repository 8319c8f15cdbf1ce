// FAST_ITEM_FAST_STORE_CONST stores into an item of a container from a fast slot under a key from
// a fast slot (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_STORE_CONST, Fast, Item, Fast, Store, Const, 0)
