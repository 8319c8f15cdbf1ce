// PROPER n: replaces the top n values by their proper list of plain pairs;
// PROPER 0 pushes nil.
#include "pair_ops.h"

QEL_PAIR_PROPER_HANDLER(PROPER, false)
