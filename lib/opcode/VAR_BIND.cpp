// VAR_BIND makes the name an alias of the Ref popped from the stack. The Ref
// is popped before the namespace is checked; the namespace keeps its own
// reference to it.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_BIND(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *ref = qel_stack_pop_ref_fast(es->block);
    if (!ref) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *ns = es->namespace_;
    int rc =
        qel_frame_ns_ok(ns) ? QelNamespace_Bind(ns, op->u.obj, ref) : (qel_frame_ns_error(ns), -1);
    Py_DECREF(ref);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
