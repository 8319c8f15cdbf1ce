// ITEM_VAR_REF makes a reference to an item of a container from the value stack under a key from a
// name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ITEM_VAR_REF, Stack, Item, Var, Ref, None, 0)
