// VAR_ITEM_STORE_VAR stores into an item of a container from a name under a key from the value
// stack (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_STORE_VAR, Var, Item, Stack, Store, Var, 0)
