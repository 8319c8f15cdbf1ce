// CHECK_COMPARE: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(CHECK_COMPARE, el_check_compare_elect)
