// FAST_ITEM_STORE_FAST stores into an item of a container from a fast slot under a key from the
// value stack (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_STORE_FAST, Fast, Item, Stack, Store, Fast, 0)
