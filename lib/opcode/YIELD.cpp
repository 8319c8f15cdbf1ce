// YIELD n: yields None (n = 0), the top value (n = 1) or the tuple of the top
// n values through the yield delivery.
#include "control_ops.h"

extern "C" QelOpResult op_YIELD(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *value = qel_count_value(es, op->arg);
    if (!value) QEL_EXIT_RAISE(es, insn);
    QEL_EXIT_YIELD(es, insn, value);
}
