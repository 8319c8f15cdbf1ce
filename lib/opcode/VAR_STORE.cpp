// VAR_STORE pops the value and stores it under the name.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_STORE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *ns = es->namespace_;
    int rc =
        qel_frame_ns_ok(ns) ? QelNamespace_Store(ns, op->u.obj, v) : (qel_frame_ns_error(ns), -1);
    Py_DECREF(v);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
