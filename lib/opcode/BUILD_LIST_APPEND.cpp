// BUILD_LIST_APPEND n: appends the top n values, in stack order, to the list
// just below them and drops them; the list stays on the stack.
#include "build_ops.h"

// 0, or -1 with an exception set. A failing append leaves the values appended
// so far in the list and all n values on the stack.
static inline int build_list_append(QelEvalState *es, size_t n) {
    PyObject **items = qel_stack_tail_ptr_fast(*es->block, n + 1);
    if (!items) return -1;
    PyObject *list = items[0];
    if (!PyList_Check(list)) [[unlikely]] {
        qel_build_list_error("BUILD_LIST_APPEND", list);
        return -1;
    }
    // Appending runs no host code, so the values stay where they are.
    for (size_t i = 1; i <= n; i++) {
        if (PyList_Append(list, items[i]) < 0) return -1;
    }
    (void)qel_stack_drop_noerr_fast(es->block, n);
    return 0;
}

extern "C" QelOpResult op_BUILD_LIST_APPEND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (build_list_append(es, static_cast<QelOp *>(insn)->arg) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
