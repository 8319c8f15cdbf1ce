// ITEM_STORE stores into an item of a container from the value stack under a key from the value
// stack (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_STORE, Stack, Item, Stack, Store, Stack, 0)
