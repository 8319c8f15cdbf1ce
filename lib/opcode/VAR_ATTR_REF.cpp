// VAR_ATTR_REF makes a reference to an attribute of an object from a name.
#include "opcode/access.h"

QEL_ACCESS_HANDLER(VAR_ATTR_REF, Var, Attr, None, Ref, None, 0)
