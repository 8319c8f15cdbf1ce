// OBJECT_INPLACE: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(OBJECT_INPLACE, el_inplace_elect)
