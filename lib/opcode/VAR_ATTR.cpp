// VAR_ATTR loads an attribute of an object from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR, Var, Attr, None, Load, None, 0)
