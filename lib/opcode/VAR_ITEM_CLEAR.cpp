// VAR_ITEM_CLEAR deletes an item of a container from a name under a key from the value stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_CLEAR, Var, Item, Stack, Clear, None, 0)
