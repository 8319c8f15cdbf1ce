// SWITCH_EQ_VAR_ATTR compares the subject on top with attribute field 2 of the value of the name in
// field 1.
#include "opcode/branch.h"

extern "C" QelOpResult op_SWITCH_EQ_VAR_ATTR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::switch_eq<qel_branch::Src::Var, true>(es, insn, val);
}
