// ITEM_FAST_STORE stores into an item of a container from the value stack under a key from a fast
// slot (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_STORE, Stack, Item, Fast, Store, Stack, 0)
