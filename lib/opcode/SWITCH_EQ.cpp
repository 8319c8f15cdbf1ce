// SWITCH_EQ compares the subject (below) with the case value (on top): equal
// drops both and jumps; otherwise only the case value is dropped and the
// subject stays for the next case.
#include "opcode/branch.h"

extern "C" QelOpResult op_SWITCH_EQ(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 2);
    if (!top) QEL_EXIT_RAISE_SYNCED(es);
    int eq = PyObject_RichCompareBool(top[0], top[1], Py_EQ);
    if (eq < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (eq) {
        (void)qel_stack_drop_noerr_fast(es->block, 2);
        QEL_JUMP(es, insn);
    }
    (void)qel_stack_drop_noerr_fast(es->block, 1);
    QEL_DISPATCH_NEXT(es, insn);
}
