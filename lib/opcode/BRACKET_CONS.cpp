// BRACKET_CONS n: CONS with bracket pairs; BRACKET_CONS 0 pushes bracket-nil.
#include "pair_ops.h"

QEL_PAIR_CONS_HANDLER(BRACKET_CONS, true)
