// VAR_ITEM_VAR_INPLACE_CONST updates in place an item of a container from a name under a key from
// a name (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_VAR_INPLACE_CONST, Var, Item, Var, Inplace, Const, 0)
