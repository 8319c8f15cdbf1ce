// ITEM_VAR_CLEAR deletes an item of a container from the value stack under a key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_CLEAR, Stack, Item, Var, Clear, None, 0)
