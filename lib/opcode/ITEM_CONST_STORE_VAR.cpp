// ITEM_CONST_STORE_VAR stores into an item of a container from the value stack under a key from a
// constant (value from a name).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_STORE_VAR, Stack, Item, Const, Store, Var, 0)
