// OBJECT_STR n: replaces the top n values by one string joining the str() of
// each in stack order; OBJECT_STR 0 pushes the empty string. The values go
// whether or not the string could be built.
#include "object_ops.h"

#include "../operator.h"

// The joined string of the top n values, which are then dropped. A new
// reference, or NULL with an exception set (an underrun drops nothing).
static PyObject *object_str_build(QelEvalState *es, uint32_t n) {
    if (n == 0) return QelOperator_BuildStr(nullptr, 0);
    PyObject **items = qel_stack_tail_ptr_fast(es->block ? *es->block : nullptr, n);
    if (!items) return nullptr;
    PyObject *s = QelOperator_BuildStr(items, static_cast<Py_ssize_t>(n));
    // The values were gathered into the top segment by the tail lookup, so
    // the drop cannot come up short; its answer is not needed.
    (void)qel_stack_drop_noerr_fast(es->block, n);
    return s;
}

extern "C" QelOpResult op_OBJECT_STR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *s = object_str_build(es, static_cast<QelOp *>(insn)->arg);
    if (!s || qel_object_push(es, s) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
