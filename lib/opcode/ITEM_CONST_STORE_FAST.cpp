// ITEM_CONST_STORE_FAST stores into an item of a container from the value stack under a key from a
// constant (value from a fast slot).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_STORE_FAST, Stack, Item, Const, Store, Fast, 0)
