// ITEM_CONST_REF makes a reference to an item of a container from the value stack under a key from
// a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_CONST_REF, Stack, Item, Const, Ref, None, 0)
