// POP_LOOP: closes a loop region and leaves its result on the enclosing
// block: the value of the last continue while the loop is still enabled, the
// value pushed after CLEAR_LOOP once it was cleared.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_LOOP(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top = qel_extent_top_of(es, QEL_DYN_LOOP, "POP_LOOP: top is not a LOOP region");
    if (!top) QEL_EXIT_RAISE(es, insn);
    PyObject *result;
    if (top->u.loop.enabled) {
        result = Py_NewRef(top->u.loop.result ? top->u.loop.result : Py_None);
    } else {
        result = qel_stack_pop_ref_fast(es->block);
        if (!result) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "POP_LOOP pop underrun");
            QEL_EXIT_RAISE(es, insn);
        }
    }
    if (qel_dyn_pop_loop(es, top) < 0) {
        Py_DECREF(result);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, result) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
