// ITEM_FAST_STORE_FAST stores into an item of a container from the value stack under a key from a
// fast slot (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_STORE_FAST, Stack, Item, Fast, Store, Fast, 0)
