// VAR_ITEM_CONST_STORE stores into an item of a container from a name under a key from a constant
// (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_STORE, Var, Item, Const, Store, Stack, 0)
