// VAR_ITEM_CONST_TAKE takes (loads, then deletes) an item of a container from a name under a key
// from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_TAKE, Var, Item, Const, Take, None, 0)
