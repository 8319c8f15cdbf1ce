// SWITCH_EQ_CONST compares the subject on top with the constant of field 1.
#include "opcode/branch.h"

extern "C" QelOpResult op_SWITCH_EQ_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::switch_eq<qel_branch::Src::Const, false>(es, insn, val);
}
