// JUMP_AND pops a value; when it is false it goes back on the stack as the result of
// the and and the branch is taken, otherwise it is released and execution
// continues.
#include "opcode/branch.h"

extern "C" QelOpResult op_JUMP_AND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    int t = qel_branch::truth(v);
    if (t < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (t == 0) {
        if (qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
        QEL_JUMP(es, insn);
    }
    Py_DECREF(v);
    QEL_DISPATCH_NEXT(es, insn);
}
