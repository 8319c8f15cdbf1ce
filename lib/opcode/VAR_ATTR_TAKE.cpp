// VAR_ATTR_TAKE takes (loads, then deletes) an attribute of an object from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR_TAKE, Var, Attr, None, Take, None, 0)
