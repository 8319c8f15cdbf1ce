// ITEM_STORE_FAST stores into an item of a container from the value stack under a key from the
// value stack (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_STORE_FAST, Stack, Item, Stack, Store, Fast, 0)
