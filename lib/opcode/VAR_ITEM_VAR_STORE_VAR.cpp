// VAR_ITEM_VAR_STORE_VAR stores into an item of a container from a name under a key from a name
// (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_STORE_VAR, Var, Item, Var, Store, Var, 0)
