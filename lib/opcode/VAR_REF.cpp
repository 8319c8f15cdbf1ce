// VAR_REF pushes the Ref that holds the name's binding (a raw fast slot is
// boxed into a new Ref first), so that later reads and stores through the Ref
// and through the name see each other.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_REF(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *ns = es->namespace_;
    PyObject *ref;
    if (!qel_frame_ns_ok(ns)) {
        qel_frame_ns_error(ns, "frame namespace must be Namespace for VAR_REF, got %R");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    ref = QelNamespace_ClaimRef(ns, op->u.obj);
    if (!ref || qel_stack_push_ref_fast(es->block, ref) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
