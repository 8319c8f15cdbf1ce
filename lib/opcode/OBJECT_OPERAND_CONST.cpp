// OBJECT_OPERAND_CONST: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(OBJECT_OPERAND_CONST, el_operand_const_elect)
