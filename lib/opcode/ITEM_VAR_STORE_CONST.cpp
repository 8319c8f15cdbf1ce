// ITEM_VAR_STORE_CONST stores into an item of a container from the value stack under a key from a
// name (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_STORE_CONST, Stack, Item, Var, Store, Const, 0)
