// OBJECT_ITER: replaces the top value by its iterator, by the rule a
// for-each region uses: an evaluator-native provider is its own iterator, an
// async iterable gives its async iterator, anything else the host's iter().
#include "object_ops.h"

#include "../eval/eval_iter.h"

static PyObject *object_iter(PyObject *x, const QelOp *) { return qel_iter_acquire(x); }

QEL_OBJECT_UNARY_HANDLER(OBJECT_ITER, object_iter)
