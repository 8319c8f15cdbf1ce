// JUMP_OR pops a value; when it is true it goes back on the stack as the result of
// the or and the branch is taken, otherwise it is released and execution
// continues.
#include "opcode/branch.h"

extern "C" QelOpResult op_JUMP_OR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::jump_keep<1>(es, insn, val);
}
