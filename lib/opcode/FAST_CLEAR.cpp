// FAST_CLEAR empties a raw fast slot or clears the Ref the slot holds.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_CLEAR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (QelNamespace_FastClear(es->namespace_, static_cast<QelOp *>(insn)->arg) < 0) {
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
