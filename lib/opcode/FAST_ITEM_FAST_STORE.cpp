// FAST_ITEM_FAST_STORE stores into an item of a container from a fast slot under a key from a fast
// slot (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_STORE, Fast, Item, Fast, Store, Stack, 0)
