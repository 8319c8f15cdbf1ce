// FAST_LIST_APPEND k: pops the top value and appends it to the list held by
// fast slot k of the frame namespace. Nothing is pushed.
#include "build_ops.h"

#include "../namespace.h"

extern "C" QelOpResult op_FAST_LIST_APPEND(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *target = qel_ns_fast_deref(qel_ns_cast(es->namespace_), op->arg);
    if (!target || qel_build_list_append_popped(es, target) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
