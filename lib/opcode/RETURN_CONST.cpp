// RETURN_CONST: returns the pooled constant through the return delivery.
#include "handlers.h"

#include "../eval/eval_chain.h"

extern "C" QelOpResult op_RETURN_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QEL_EXIT_RETURN(es, insn, Py_NewRef(op->u.obj));
}
