// VAR_ITEM_VAR_CLEAR deletes an item of a container from a name under a key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_CLEAR, Var, Item, Var, Clear, None, 0)
