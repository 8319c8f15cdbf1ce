// BREAK n: leaves the innermost enabled loop of the current frame with None,
// the top value or a tuple of the top n values as the loop's result; finally
// handlers on the way run first.
#include "control_ops.h"

#include "../dynchain.h"
#include "../dynchain/dyn_walk.h"

extern "C" QelOpResult op_BREAK(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *value = qel_count_value(es, op->arg);
    if (!value) {
        qel_count_underrun(op->arg == 1 ? "BREAK pop underrun" : "BREAK PopTail underrun");
        QEL_EXIT_RAISE(es, insn);
    }
    QelOpResult res = qel_dyn_unwind_to_loop(es, QEL_XFER_EVENT_BREAK, value);
    if (res.kind != QEL_RES_NORMAL) QEL_EXIT_RELAY(es, res);
    QEL_DISPATCH_PC(es);
}
