// VAR_ATTR_CLEAR deletes an attribute of an object from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR_CLEAR, Var, Attr, None, Clear, None, 0)
