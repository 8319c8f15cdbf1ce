// JUMP_AND pops a value; when it is false it goes back on the stack as the result of
// the and and the branch is taken, otherwise it is released and execution
// continues.
#include "opcode/branch.h"

extern "C" QelOpResult op_JUMP_AND(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_branch::jump_keep<0>(es, insn, val);
}
