// FAST_ITEM_CONST_REF makes a reference to an item of a container from a fast slot under a key
// from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ITEM_CONST_REF, Fast, Item, Const, Ref, None, 0)
