// OBJECT_OPERAND_VAR op s: replaces the top value x by x op s, the variable s
// read from the frame namespace. x stays on the stack until the result is
// there, so that a failure leaves it in place. No body is elected.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../eval/eval_obj.h"
#include "../operator.h"
#include "../stack.h"

// x op s with x the top value, which is replaced by the result. 0, or -1
// with an exception set and the stack unchanged.
static int object_operand_var(QelEvalState *es, const QelExtra *row) {
    PyObject **top = qel_stack_tail_ptr_fast(es->block ? *es->block : nullptr, 1);
    if (!top) return -1;
    // The operator may run host code; x is held so that it outlives it
    // whatever happens to the slot it was read from.
    PyObject *x = Py_NewRef(*top);
    PyObject *v = frame_ns_deref(es, row->f[1].obj);
    if (!v) {
        Py_DECREF(x);
        return -1;
    }
    PyObject *args[2] = {x, v};
    PyObject *r = qel_operand_reduce((int)row->f[0].imm, args, 2);
    Py_DECREF(v);
    Py_DECREF(x);
    if (!r) return -1;
    // The top is located again rather than kept across the host code above.
    top = qel_stack_tail_ptr_fast(es->block ? *es->block : nullptr, 1);
    if (!top) {
        Py_DECREF(r);
        return -1;
    }
    PyObject *old = *top;
    *top = r;
    Py_DECREF(old);
    return 0;
}

extern "C" QelOpResult op_OBJECT_OPERAND_VAR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (object_operand_var(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
