// FAST_ITEM_FAST_STORE_FAST stores into an item of a container from a fast slot under a key from a
// fast slot (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_STORE_FAST, Fast, Item, Fast, Store, Fast, 0)
