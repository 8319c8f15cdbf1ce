// POP_TRY: closes a try region. The value of the body (or of the handler) is
// moved to the enclosing block and the handled exception that was current
// before the handler ran is given back.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_TRY(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    // A host error left pending by the handler body is not the region's to
    // carry out. Nearly always none is pending: the test is cheaper than a
    // clear that stores three empty slots.
    if (PyErr_Occurred()) PyErr_Clear();
    PyObject *value = qel_stack_pop_ref_fast(es->block);
    if (!value) QEL_EXIT_RAISE(es, insn);
    if (qel_dyn_pop_try(es, es->dyn_top) < 0) {
        Py_DECREF(value);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, value) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
