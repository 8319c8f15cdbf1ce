// VAR_ITEM_VAR_REF makes a reference to an item of a container from a name under a key from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_REF, Var, Item, Var, Ref, None, 0)
