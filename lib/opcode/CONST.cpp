// CONST: pushes the pooled constant.
#include "handlers.h"

#include "../eval/eval_chain.h"

#include "../stack.h"

extern "C" QelOpResult op_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (qel_stack_push_ref_fast(es->block, op->u.obj) < 0) {
        qel_eval_sync_pc(es, op);
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
