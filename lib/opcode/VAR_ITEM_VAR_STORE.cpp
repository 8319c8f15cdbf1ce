// VAR_ITEM_VAR_STORE stores into an item of a container from a name under a key from a name (value
// from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_STORE, Var, Item, Var, Store, Stack, 0)
