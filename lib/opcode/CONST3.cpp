// CONST3: pushes the 3 pooled constants of the extra row, in field order.
#include "const_row.h"

QEL_CONST_ROW_HANDLER(CONST3, 3)
