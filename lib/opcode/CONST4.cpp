// CONST4: pushes the 4 pooled constants of the extra row, in field order.
#include "const_row.h"

QEL_CONST_ROW_HANDLER(CONST4, 4)
