// VAR_TAKE pushes the namespace's own binding of the name (no builtins) and
// clears it; when the clear fails the binding stays and nothing is pushed.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_TAKE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *ns = es->namespace_;
    PyObject *v;
    if (!qel_frame_ns_ok(ns)) {
        qel_frame_ns_error(ns);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    v = QelNamespace_Deref(ns, op->u.obj);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    if (QelNamespace_Clear(ns, op->u.obj) < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
