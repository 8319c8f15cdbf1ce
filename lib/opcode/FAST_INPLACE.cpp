// FAST_INPLACE: the elector stub of its site (slot op= the value popped from
// the stack; operator in field 0, slot in field 1).
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(FAST_INPLACE, el_fast_inplace_elect)
