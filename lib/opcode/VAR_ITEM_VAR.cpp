// VAR_ITEM_VAR loads an item of a container from a name under a key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR, Var, Item, Var, Load, None, 0)
