// ITEM_VAR_STORE stores into an item of a container from the value stack under a key from a name
// (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_STORE, Stack, Item, Var, Store, Stack, 0)
