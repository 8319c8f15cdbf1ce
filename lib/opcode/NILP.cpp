// NILP: replaces the top value by True when it is nil or bracket-nil, else
// False. Only identity counts: an empty tuple or None is not nil.
#include "object_ops.h"

#include "../pair.h"

static PyObject *object_nilp(PyObject *x, const QelOp *) {
    return Py_NewRef(QelNil_Check(x) ? Py_True : Py_False);
}

QEL_OBJECT_UNARY_HANDLER(NILP, object_nilp)
