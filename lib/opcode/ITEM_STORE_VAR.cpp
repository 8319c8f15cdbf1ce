// ITEM_STORE_VAR stores into an item of a container from the value stack under a key from the
// value stack (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_STORE_VAR, Stack, Item, Stack, Store, Var, 0)
