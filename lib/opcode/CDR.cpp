// CDR n: replaces the top value by its n-fold tail.
#include "pair_ops.h"

QEL_PAIR_WALK_HANDLER(CDR, false)
