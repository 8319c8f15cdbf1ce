// CAR n: replaces the top value by its n-fold head.
#include "pair_ops.h"

QEL_PAIR_WALK_HANDLER(CAR, true)
