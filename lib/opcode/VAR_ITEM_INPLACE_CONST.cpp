// VAR_ITEM_INPLACE_CONST updates in place an item of a container from a name under a key from the
// value stack (right operands from a constant).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ITEM_INPLACE_CONST, Var, Item, Stack, Inplace, Const, 0)
