// FAST_ITEM_STORE stores into an item of a container from a fast slot under a key from the value
// stack (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_STORE, Fast, Item, Stack, Store, Stack, 0)
