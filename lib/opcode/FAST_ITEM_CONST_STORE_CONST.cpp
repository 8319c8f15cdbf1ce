// FAST_ITEM_CONST_STORE_CONST stores into an item of a container from a fast slot under a key from
// a constant (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_STORE_CONST, Fast, Item, Const, Store, Const, 0)
