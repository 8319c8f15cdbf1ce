// ITEM_REF makes a reference to an item of a container from the value stack under a key from the
// value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_REF, Stack, Item, Stack, Ref, None, 0)
