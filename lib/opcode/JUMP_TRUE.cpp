// JUMP_TRUE pops a value and jumps when it is true. The pc is brought up to date
// only on the failure path.
#include "opcode/branch.h"

extern "C" QelOpResult op_JUMP_TRUE(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    int t = qel_branch::truth(v);
    Py_DECREF(v);
    if (t < 0) QEL_EXIT_RAISE(es, insn);
    if (t == 1) QEL_JUMP(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
