// YIELD_CONST: yields the pooled constant through the yield delivery.
#include "handlers.h"

#include "../eval/eval_chain.h"

extern "C" QelOpResult op_YIELD_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QEL_EXIT_YIELD(es, insn, Py_NewRef(op->u.obj));
}
