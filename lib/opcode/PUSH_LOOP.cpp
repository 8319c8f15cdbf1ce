// PUSH_LOOP: opens a loop region. A LOOP node is pushed whose break target is
// the instruction after the region's POP_LOOP and whose continue target is
// the instruction after this one; its result starts as None.
#include "extent_ops.h"

extern "C" QelOpResult op_PUSH_LOOP(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    uint32_t pop_pc = qel_extent_pop_pc(es, op, QEL_EXT_LOOP, "PUSH_LOOP");
    if (pop_pc == QEL_DYN_NO_PC) QEL_EXIT_RAISE(es, insn);
    QelDynNode *node = qel_dyn_push_loop(es, pop_pc + 1u, static_cast<uint32_t>(op->pc) + 1u);
    if (!node) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    node->u.loop.result = Py_NewRef(Py_None);
    QEL_DISPATCH_NEXT(es, insn);
}
