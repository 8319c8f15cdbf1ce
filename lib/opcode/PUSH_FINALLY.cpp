// PUSH_FINALLY label: opens a region whose finally handler, at the label,
// runs on every way out of the body: normal end, raise, return, break and
// continue.
#include "extent_ops.h"

extern "C" QelOpResult op_PUSH_FINALLY(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    if (!qel_dyn_push_finally(es, op->arg)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
