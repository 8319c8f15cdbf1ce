// FAST_REF pushes the fast slot's Ref, boxing a raw slot into a new Ref first.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_REF(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *ref = QelNamespace_FastRef(es->namespace_, static_cast<QelOp *>(insn)->arg);
    if (!ref || qel_stack_push_ref_fast(es->block, ref) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
