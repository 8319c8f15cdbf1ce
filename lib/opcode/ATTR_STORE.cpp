// ATTR_STORE stores into an attribute of an object from the value stack (value from the value
// stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(ATTR_STORE, Stack, Attr, None, Store, Stack, 0)
