// BUILD_LIST_CONST c: pushes a new list of the constant sequence's items, so
// that every run gets a fresh list it may change.
#include "build_ops.h"

extern "C" QelOpResult op_BUILD_LIST_CONST(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *list = PySequence_List(static_cast<QelOp *>(insn)->u.obj);
    if (!list || qel_stack_push_steal_fast(es->block, list) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
