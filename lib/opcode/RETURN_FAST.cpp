// RETURN_FAST returns the operand's value from the frame; a frame that its
// function's frame cache takes, returning to its caller, takes the direct
// path.
#include "opcode/access.h"
#include "opcode/return_ops.h"

extern "C" QelOpResult op_RETURN_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    PyObject *v = qel_ns_fast_peek(qel_ns_cast(es->namespace_), op->arg);
    if (v) {
        Py_INCREF(v);
        QEL_RETURN_DIRECT(es, v, 0);
        QEL_RETURN_SPECIAL(es, insn, v, 0, qel_return::exit_return);
        QEL_EXIT_RETURN(es, insn, v);
    }
    QEL_TAIL_RETURN qel_access::var_leave<qel_access::Src::Fast, false>(es, insn, val);
}
