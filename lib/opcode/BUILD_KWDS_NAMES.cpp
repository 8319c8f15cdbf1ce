// BUILD_KWDS_NAMES t: replaces the top len(t) values by a dict mapping each
// name of the tuple t to its value, the first name to the deepest value.
#include "build_ops.h"

[[gnu::cold]] static void kwds_names_error(PyObject *names) {
    PyErr_Format(PyExc_TypeError, "BUILD_KWDS_NAMES names must be tuple, not %R", names);
}

extern "C" QelOpResult op_BUILD_KWDS_NAMES(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *names = static_cast<QelOp *>(insn)->u.obj;
    qel_eval_sync_pc(es, insn);
    if (!PyTuple_CheckExact(names)) [[unlikely]] {
        kwds_names_error(names);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *d = QelStack_PopTailDictFromNames(es->block, names);
    if (!d || qel_stack_push_steal_fast(es->block, d) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
