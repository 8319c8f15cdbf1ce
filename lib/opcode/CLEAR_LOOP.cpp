// CLEAR_LOOP: the normal end of a loop body. The LOOP node at the top stops
// receiving break and continue and its segment is emptied, so that the value
// the code pushes next becomes the region's result at POP_LOOP.
#include "extent_ops.h"

extern "C" QelOpResult op_CLEAR_LOOP(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top = qel_extent_top_of(es, QEL_DYN_LOOP, "CLEAR_LOOP: top is not a LOOP region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    top->u.loop.enabled = 0;
    if (es->block && QelStack_Clear(es->block) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
