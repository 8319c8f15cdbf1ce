// FAST_ITEM_CONST_STORE_FAST stores into an item of a container from a fast slot under a key from
// a constant (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_STORE_FAST, Fast, Item, Const, Store, Fast, 0)
