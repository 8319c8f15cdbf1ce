// ITEM_CONST_STORE stores into an item of a container from the value stack under a key from a
// constant (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_STORE, Stack, Item, Const, Store, Stack, 0)
