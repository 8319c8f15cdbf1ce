// CONST2: pushes the 2 pooled constants of the extra row, in field order.
#include "const_row.h"

QEL_CONST_ROW_HANDLER(CONST2, 2)
