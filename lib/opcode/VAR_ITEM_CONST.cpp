// VAR_ITEM_CONST loads an item of a container from a name under a key from a constant.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CONST, Var, Item, Const, Load, None, 0)
