// RETURN_CONST: returns the pooled constant through the return delivery; a
// frame that its function's frame cache takes, returning to its caller,
// takes the direct path.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "opcode/return_ops.h"

extern "C" QelOpResult op_RETURN_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    PyObject *v = Py_NewRef(op->u.obj);
    QEL_RETURN_DIRECT(es, v, 0);
    QEL_RETURN_SPECIAL(es, insn, v, 0, qel_return::exit_return);
    qel_eval_sync_pc(es, op);
    QEL_EXIT_RETURN(es, insn, v);
}
