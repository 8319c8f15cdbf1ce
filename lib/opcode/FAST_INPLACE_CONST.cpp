// FAST_INPLACE_CONST: the elector stub of its site (slot op= constant;
// operator, slot, constant).
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(FAST_INPLACE_CONST, el_fast_inplace_const_elect)
