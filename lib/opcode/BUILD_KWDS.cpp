// BUILD_KWDS n: replaces the top n key, value pairs (the key deeper) by a
// dict of them, inserted in stack order so that a later duplicate key wins.
#include "build_ops.h"

extern "C" QelOpResult op_BUILD_KWDS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *d = QelStack_PopTailDict(es->block, static_cast<QelOp *>(insn)->arg);
    if (!d || qel_stack_push_steal_fast(es->block, d) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
