// CLEAR_FINALLY: the normal end of a finally body. The FINALLY node at the
// top no longer takes control of a raise or transfer; the handler code that
// follows runs as the normal completion.
#include "extent_ops.h"

extern "C" QelOpResult op_CLEAR_FINALLY(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top =
        qel_extent_top_of(es, QEL_DYN_FINALLY, "CLEAR_FINALLY: top is not a FINALLY region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    top->u.finally_.enabled = 0;
    QEL_DISPATCH_NEXT(es, insn);
}
