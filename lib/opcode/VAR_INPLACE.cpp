// VAR_INPLACE: name op= the value popped from the stack (operator in field 0,
// name in field 1). The right operand stays when the name cannot be resolved.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_INPLACE(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    if (qel_var_inplace_operand(es, (QelOperand)row->f[0].imm, row->f[1].obj) < 0) {
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
