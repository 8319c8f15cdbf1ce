// VAR_ITEM_CONST_REF makes a reference to an item of a container from a name under a key from a
// constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_REF, Var, Item, Const, Ref, None, 0)
