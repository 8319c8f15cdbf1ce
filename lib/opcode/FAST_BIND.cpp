// FAST_BIND puts the Ref popped from the stack into the fast slot, which is
// then no longer raw. The index is checked before anything is popped.
#include "opcode/access.h"

[[gnu::cold]] static void fast_bind_index_error(size_t index) {
    PyErr_Format(PyExc_NameError, "Namespace fast index out of bounds, %zu", index);
}

extern "C" QelOpResult op_FAST_BIND(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *ns = es->namespace_;
    size_t index = op->arg;
    if (index >= qel_ns_cast(ns)->u.fast.fast_count) {
        fast_bind_index_error(index);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *ref = qel_stack_pop_ref_fast(es->block);
    if (!ref) QEL_EXIT_RAISE_SYNCED(es);
    int rc = QelNamespace_FastBind(ns, (Py_ssize_t)index, ref);
    Py_DECREF(ref);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
