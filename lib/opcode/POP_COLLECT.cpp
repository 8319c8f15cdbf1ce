// POP_COLLECT: closes a collect region and pushes its collector namespace
// onto the enclosing block; values left on the region's segment are dropped.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_COLLECT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *ns = nullptr;
    if (qel_dyn_pop_collect(es, es->dyn_top, &ns) < 0) QEL_EXIT_RAISE(es, insn);
    if (!ns) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "POP_COLLECT: the region has no namespace");
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, ns) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
