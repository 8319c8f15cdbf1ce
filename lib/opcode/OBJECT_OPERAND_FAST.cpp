// OBJECT_OPERAND_FAST: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(OBJECT_OPERAND_FAST, el_operand_fast_elect)
