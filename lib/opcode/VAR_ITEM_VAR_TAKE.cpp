// VAR_ITEM_VAR_TAKE takes (loads, then deletes) an item of a container from a name under a key
// from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_TAKE, Var, Item, Var, Take, None, 0)
