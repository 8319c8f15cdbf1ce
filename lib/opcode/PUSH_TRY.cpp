// PUSH_TRY label: opens a try region whose handler starts at the label. A
// raise inside the region moves control to the handler with the exception as
// the handled one.
#include "extent_ops.h"

extern "C" QelOpResult op_PUSH_TRY(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    if (!qel_dyn_push_try(es, op->arg)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
