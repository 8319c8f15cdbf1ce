// DUP n: duplicates the top n values in their order ([a b] with n = 2 becomes
// [a b a b]).
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

extern "C" QelOpResult op_DUP(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (QelStack_Duplicate(es->block, op->arg) < 0) {
        qel_eval_sync_pc(es, op);
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
