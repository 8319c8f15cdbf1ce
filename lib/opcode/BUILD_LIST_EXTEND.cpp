// BUILD_LIST_EXTEND: pops x and extends the list below it by x's items
// through the list's in-place concatenation, so any iterable will do. The
// list stays on the stack.
#include "build_ops.h"

// 0, or -1 with an exception set; x is released in every outcome.
static int build_list_extend(QelEvalState *es) {
    PyObject *x = qel_stack_pop_ref_fast(es->block);
    if (!x) return -1;
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) {
        Py_DECREF(x);
        return -1;
    }
    PyObject *list = *top;
    if (!PyList_Check(list)) [[unlikely]] {
        Py_DECREF(x);
        qel_build_list_error("BUILD_LIST_EXTEND", list);
        return -1;
    }
    // Iterating x runs host code; the list is held across it.
    Py_INCREF(list);
    PyObject *same = PySequence_InPlaceConcat(list, x);
    Py_DECREF(x);
    Py_DECREF(list);
    if (!same) return -1;
    Py_DECREF(same);
    return 0;
}

extern "C" QelOpResult op_BUILD_LIST_EXTEND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (build_list_extend(es) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
