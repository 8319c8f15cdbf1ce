// ITEM_FAST_REF makes a reference to an item of a container from the value stack under a key from
// a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_FAST_REF, Stack, Item, Fast, Ref, None, 0)
