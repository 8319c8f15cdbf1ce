// ITEM_CONST_STORE_FAST: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(ITEM_CONST_STORE_FAST, el_item_const_store_fast_elect)
