// CLEAR_TRY: the normal end of a try body. The TRY node at the top stays on
// the chain until POP_TRY but catches no raise any more.
#include "extent_ops.h"

extern "C" QelOpResult op_CLEAR_TRY(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top = qel_extent_top_of(es, QEL_DYN_TRY, "CLEAR_TRY: top is not a TRY region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    top->u.try_.enabled = 0;
    QEL_DISPATCH_NEXT(es, insn);
}
