// VAR_CLEAR clears the name's binding in the frame namespace.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_CLEAR(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *ns = es->namespace_;
    if (!qel_frame_ns_ok(ns)) {
        qel_frame_ns_error(ns);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (QelNamespace_Clear(ns, op->u.obj) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
