// VAR_ITEM_STORE_CONST stores into an item of a container from a name under a key from the value
// stack (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_STORE_CONST, Var, Item, Stack, Store, Const, 0)
