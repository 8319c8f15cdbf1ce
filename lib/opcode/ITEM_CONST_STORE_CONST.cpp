// ITEM_CONST_STORE_CONST stores into an item of a container from the value stack under a key from
// a constant (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_STORE_CONST, Stack, Item, Const, Store, Const, 0)
