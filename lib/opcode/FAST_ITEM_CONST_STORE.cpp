// FAST_ITEM_CONST_STORE stores into an item of a container from a fast slot under a key from a
// constant (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_STORE, Fast, Item, Const, Store, Stack, 0)
