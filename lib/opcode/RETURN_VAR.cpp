// RETURN_VAR returns the operand's value from the frame.
#include "opcode/access.h"

extern "C" QelOpResult op_RETURN_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_leave<qel_access::Src::Var, false>(es, insn, val);
}
