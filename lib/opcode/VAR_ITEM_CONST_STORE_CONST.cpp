// VAR_ITEM_CONST_STORE_CONST stores into an item of a container from a name under a key from a
// constant (value from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_STORE_CONST, Var, Item, Const, Store, Const, 0)
