// VAR_LIST_APPEND s: pops the top value and appends it to the list bound to
// the name s in the frame namespace. Nothing is pushed.
#include "build_ops.h"

#include "../eval/eval_obj.h"

extern "C" QelOpResult op_VAR_LIST_APPEND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *target = frame_ns_deref(es, static_cast<QelOp *>(insn)->u.obj);
    if (!target || qel_build_list_append_popped(es, target) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
