// ITEM_STORE_CONST stores into an item of a container from the value stack under a key from the
// value stack (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_STORE_CONST, Stack, Item, Stack, Store, Const, 0)
