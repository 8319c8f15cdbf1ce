// BRACKET_PROPER n: PROPER with bracket pairs, ended by bracket-nil.
#include "pair_ops.h"

QEL_PAIR_PROPER_HANDLER(BRACKET_PROPER, true)
