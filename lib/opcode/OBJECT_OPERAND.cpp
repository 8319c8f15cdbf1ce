// OBJECT_OPERAND: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(OBJECT_OPERAND, el_operand_elect)
