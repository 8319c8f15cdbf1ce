// SWITCH_EQ_VAR compares the subject on top with the value of the name in field 1.
#include "opcode/branch.h"

extern "C" QelOpResult op_SWITCH_EQ_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::switch_eq<qel_branch::Src::Var, false>(es, insn, val);
}
