// FAST_ITEM_REF makes a reference to an item of a container from a fast slot under a key from the
// value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_REF, Fast, Item, Stack, Ref, None, 0)
