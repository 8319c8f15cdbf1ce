// VAR_ITEM_CONST_STORE_VAR stores into an item of a container from a name under a key from a
// constant (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_STORE_VAR, Var, Item, Const, Store, Var, 0)
