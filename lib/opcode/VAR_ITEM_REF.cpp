// VAR_ITEM_REF makes a reference to an item of a container from a name under a key from the value
// stack.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_REF, Var, Item, Stack, Ref, None, 0)
