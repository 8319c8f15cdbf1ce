// BUILD_LIST_APPEND_CONST c: appends the constant to the list on top of the
// stack, which stays there.
#include "build_ops.h"

static inline int build_list_append_const(QelEvalState *es, PyObject *c) {
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) return -1;
    if (!PyList_Check(*top)) [[unlikely]] {
        qel_build_list_error("BUILD_LIST_APPEND_CONST", *top);
        return -1;
    }
    return PyList_Append(*top, c);
}

extern "C" QelOpResult op_BUILD_LIST_APPEND_CONST(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (build_list_append_const(es, static_cast<QelOp *>(insn)->u.obj) < 0)
        QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
