// CALL calls the callable below its n arguments on the value stack; a
// function that takes them by slot is entered through its cached frame
// inline. A continuation there is resumed by the continuation unit straight
// from the window, as the general call body would resume it through its call
// slot.
#include "opcode/call_ops.h"

#include "cont.h"

// Resumes the continuation at the bottom of the window; entered by a tail
// call so that the function path keeps its registers.
[[gnu::noinline]] static QelOpResult call_continuation(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    QelOpResult res = qel_cont_call_window(es, static_cast<size_t>(op->arg) + 1);
    QEL_CALL_FINISH(es, res);
}

extern "C" QelOpResult op_CALL(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t window = static_cast<size_t>(op->arg) + 1;
    QelSegment *seg = *es->block;
    if (window <= QEL_CONT_CALL_WINDOW_MAX && seg && seg->len >= window &&
        QelPyContinuation_CheckExact(seg->objs[seg->len - window]))
        QEL_TAIL_RETURN call_continuation(es, insn, val);
    QEL_TAIL_RETURN qel_callops::call_plain_hot<qel_callops::Src::Stack>(es, insn, val);
}
