// SWITCH_EQ_FAST compares the subject on top with the value of the fast slot in field 1.
#include "opcode/branch.h"

extern "C" QelOpResult op_SWITCH_EQ_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::switch_eq<qel_branch::Src::Fast, false>(es, insn, val);
}
