// YIELD_VAR yields the operand's value.
#include "opcode/access.h"

extern "C" QelOpResult op_YIELD_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_leave<qel_access::Src::Var, true>(es, insn, val);
}
