// VAR_ITEM_STORE stores into an item of a container from a name under a key from the value stack
// (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_STORE, Var, Item, Stack, Store, Stack, 0)
