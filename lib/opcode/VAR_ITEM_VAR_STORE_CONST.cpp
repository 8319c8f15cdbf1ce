// VAR_ITEM_VAR_STORE_CONST stores into an item of a container from a name under a key from a name
// (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_STORE_CONST, Var, Item, Var, Store, Const, 0)
