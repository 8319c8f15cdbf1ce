// DEREF pops an object and pushes the value it holds: reference kinds answer
// by kind, any other object through its deref method.
#include "opcode/access.h"

extern "C" QelOpResult op_DEREF(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *o = qel_stack_pop_ref_fast(es->block);
    if (!o) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *v = QelRef_Deref(o);
    Py_DECREF(o);
    if (!v || qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
