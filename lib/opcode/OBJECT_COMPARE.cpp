// OBJECT_COMPARE: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(OBJECT_COMPARE, el_object_compare_elect)
