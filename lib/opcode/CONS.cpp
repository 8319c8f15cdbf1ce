// CONS n: replaces the top n values by the chain of plain pairs whose last
// value is the final tail; CONS 0 pushes nil.
#include "pair_ops.h"

QEL_PAIR_CONS_HANDLER(CONS, false)
