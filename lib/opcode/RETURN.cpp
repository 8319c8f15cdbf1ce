// RETURN n: returns None (n = 0), the top value (n = 1) or the tuple of the
// top n values through the return delivery.
#include "control_ops.h"

extern "C" QelOpResult op_RETURN(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *value = qel_count_value(es, op->arg);
    if (!value) {
        qel_count_underrun("RETURN: stack underrun");
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_EXIT_RETURN(es, insn, value);
}
