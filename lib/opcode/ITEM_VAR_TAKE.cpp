// ITEM_VAR_TAKE takes (loads, then deletes) an item of a container from the value stack under a
// key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_TAKE, Stack, Item, Var, Take, None, 0)
