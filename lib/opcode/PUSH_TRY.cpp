// PUSH_TRY label: opens a try region whose handler starts at the label. A
// raise inside the region moves control to the handler with the exception as
// the handled one.
//
// The node comes off the chain's free list and is linked inline, so the
// handler makes no call and touches no pc; an empty free list takes the
// allocating push out of line.
#include "extent_ops.h"

#include "../dynchain/dyn_try.h"

[[gnu::cold]] [[gnu::noinline]] static QelOpResult push_try_allocating(QelEvalState *es, void *insn,
                                                                      PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    if (!qel_dyn_push_try(es, op->arg)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_PUSH_TRY(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *node = qel_dynnode_take_cached();
    if (!node) [[unlikely]] QEL_TAIL_RETURN push_try_allocating(es, insn, val);
    qel_dyn_try_link(es, node, static_cast<QelOp *>(insn)->arg);
    QEL_DISPATCH_NEXT(es, insn);
}
