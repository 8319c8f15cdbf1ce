// FAST_ITEM_STORE_CONST stores into an item of a container from a fast slot under a key from the
// value stack (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_STORE_CONST, Fast, Item, Stack, Store, Const, 0)
