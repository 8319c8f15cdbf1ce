// FAST_ATTR_STORE stores into an attribute of an object from a fast slot (value from the value
// stack).
#include "opcode/access.h"

QEL_ACCESS_HANDLER(FAST_ATTR_STORE, Fast, Attr, None, Store, Stack, 0)
