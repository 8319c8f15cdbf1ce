// CLEAR_FOREACH: the normal end of a for-each body. The FOREACH node at the
// top stops receiving break and continue and its segment is emptied, so that
// the value the code pushes next becomes the region's result.
#include "extent_ops.h"

extern "C" QelOpResult op_CLEAR_FOREACH(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top =
        qel_extent_top_of(es, QEL_DYN_FOREACH, "CLEAR_FOREACH: top is not a FOREACH region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    top->u.foreach.enabled = 0;
    if (es->block && QelStack_Clear(es->block) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
