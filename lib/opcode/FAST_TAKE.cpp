// FAST_TAKE pushes the fast slot's value and clears the slot.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_TAKE(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = QelNamespace_FastTake(es->namespace_, static_cast<QelOp *>(insn)->arg);
    if (!v || qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
