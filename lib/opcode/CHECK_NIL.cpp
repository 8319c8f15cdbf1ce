// CHECK_NIL pops a value; it continues when the value is nil or bracket-nil
// and jumps otherwise.
#include "opcode/branch.h"

#include "pair.h"

extern "C" QelOpResult op_CHECK_NIL(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    int nil = QelNil_Check(v);
    Py_DECREF(v);
    if (nil) QEL_DISPATCH_NEXT(es, insn);
    QEL_JUMP(es, insn);
}
