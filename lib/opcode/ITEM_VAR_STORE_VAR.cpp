// ITEM_VAR_STORE_VAR stores into an item of a container from the value stack under a key from a
// name (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_STORE_VAR, Stack, Item, Var, Store, Var, 0)
