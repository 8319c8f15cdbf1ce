// ITEM_VAR loads an item of a container from the value stack under a key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR, Stack, Item, Var, Load, None, 0)
