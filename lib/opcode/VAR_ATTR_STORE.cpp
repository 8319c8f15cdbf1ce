// VAR_ATTR_STORE stores into an attribute of an object from a name (value from the value stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR_STORE, Var, Attr, None, Store, Stack, 0)
