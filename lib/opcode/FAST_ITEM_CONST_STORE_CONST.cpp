// FAST_ITEM_CONST_STORE_CONST: the elector stub of its site.
#include "eval/eval_electors.h"
#include "opcode/handlers.h"

QEL_ELECTOR_STUB(FAST_ITEM_CONST_STORE_CONST, el_fast_item_const_store_const_elect)
