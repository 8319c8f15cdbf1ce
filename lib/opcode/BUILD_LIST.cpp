// BUILD_LIST n: replaces the top n values by a new list of them in stack
// order. The references move into the list without touching their counts.
#include "build_ops.h"

// The list of the top n values, popped. NULL with an exception set; nothing
// is popped then.
static inline PyObject *build_list_pop(QelSegment **block, size_t n) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list || n == 0) return list;
    PyObject **dst = reinterpret_cast<PyListObject *>(list)->ob_item;
    QelSegment *seg = *block;
    if (seg && seg->len >= n) [[likely]] {
        PyObject **src = seg->objs + (seg->len - n);
        for (size_t i = 0; i < n; i++) dst[i] = src[i];
        seg->len -= n;
        return list;
    }
    if (QelStack_PopTailPtr(block, n, dst) < 0) {
        // The list's items are still all empty.
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

extern "C" QelOpResult op_BUILD_LIST(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *list = build_list_pop(es->block, static_cast<QelOp *>(insn)->arg);
    if (!list || qel_stack_push_steal_fast(es->block, list) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
