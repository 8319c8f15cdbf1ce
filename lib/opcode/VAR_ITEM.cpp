// VAR_ITEM loads an item of a container from a name under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM, Var, Item, Stack, Load, None, 0)
