// BUILD_ARGS n: replaces the top n values by the tuple of them in stack
// order; the references move into the tuple.
#include "build_ops.h"

// The tuple of the top n values, popped: straight off the top segment when it
// holds them all, else through the stack unit (which also reports an
// underrun). NULL with an exception set; nothing is popped then.
static inline PyObject *build_args_pop(QelSegment **block, size_t n) {
    QelSegment *seg = *block;
    if (n == 0 || !seg || seg->len < n) return QelStack_PopTail(block, n);
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) return nullptr;
    PyObject **src = seg->objs + (seg->len - n);
    PyObject **dst = reinterpret_cast<PyTupleObject *>(t)->ob_item;
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
    seg->len -= n;
    return t;
}

extern "C" QelOpResult op_BUILD_ARGS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *t = build_args_pop(es->block, static_cast<QelOp *>(insn)->arg);
    if (!t || qel_stack_push_steal_fast(es->block, t) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
