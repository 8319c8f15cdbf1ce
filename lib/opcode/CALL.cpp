// CALL calls the callable below its n arguments on the value stack. A
// continuation there is resumed by the continuation unit straight from the
// window, as the general call body would resume it through its call slot.
#include "opcode/call_ops.h"

#include "cont.h"

extern "C" QelOpResult op_CALL(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t window = static_cast<size_t>(op->arg) + 1;
    QelSegment *seg = *es->block;
    if (window <= QEL_CONT_CALL_WINDOW_MAX && seg && seg->len >= window &&
        QelPyContinuation_CheckExact(seg->objs[seg->len - window])) {
        qel_eval_sync_pc(es, insn);
        QelOpResult res = qel_cont_call_window(es, window);
        QEL_CALL_FINISH(es, res);
    }
    QEL_TAIL_RETURN qel_callops::call_op<qel_callops::Src::Stack, false, qel_callops::Form::Plain>(es, insn, val);
}
