// VAR_ITEM_CONST_CLEAR deletes an item of a container from a name under a key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST_CLEAR, Var, Item, Const, Clear, None, 0)
