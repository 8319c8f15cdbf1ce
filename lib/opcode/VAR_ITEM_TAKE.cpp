// VAR_ITEM_TAKE takes (loads, then deletes) an item of a container from a name under a key from
// the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_TAKE, Var, Item, Stack, Take, None, 0)
