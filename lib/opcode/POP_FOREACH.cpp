// POP_FOREACH: closes a for-each region, releasing its iterator, and leaves
// its result on the enclosing block: the value of the last continue (None
// when there was none) while it is enabled, the value pushed after
// CLEAR_FOREACH once it was cleared.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_FOREACH(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top =
        qel_extent_top_of(es, QEL_DYN_FOREACH, "POP_FOREACH: top is not a FOREACH region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    PyObject *result;
    if (top->u.foreach.enabled) {
        result = Py_NewRef(top->u.foreach.result ? top->u.foreach.result : Py_None);
    } else {
        result = qel_stack_pop_ref_fast(es->block);
        if (!result) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "POP_FOREACH pop underrun");
            QEL_EXIT_RAISE(es, insn);
        }
    }
    if (qel_dyn_pop_foreach(es, top) < 0) {
        Py_DECREF(result);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, result) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
