// FAST_ITEM_FAST_REF makes a reference to an item of a container from a fast slot under a key from
// a fast slot.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_FAST_REF, Fast, Item, Fast, Ref, None, 0)
