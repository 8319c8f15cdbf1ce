// FAST_OPERAND_FAST: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(FAST_OPERAND_FAST, el_fast_operand_fast_elect)
