// VAR_OPERAND_VAR op s1 s2: pushes s1 op s2, both variables read from the
// frame namespace. No body is elected: two resolves and one call of the
// operator.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../eval/eval_obj.h"
#include "../operator.h"
#include "../stack.h"

// s1 op s2 as a new reference, or NULL with an exception set.
static PyObject *var_operand_var(QelEvalState *es, const QelExtra *row) {
    PyObject *x1 = frame_ns_deref(es, row->f[1].obj);
    if (!x1) return nullptr;
    PyObject *x2 = frame_ns_deref(es, row->f[2].obj);
    if (!x2) {
        Py_DECREF(x1);
        return nullptr;
    }
    PyObject *args[2] = {x1, x2};
    PyObject *r = qel_operand_reduce((int)row->f[0].imm, args, 2);
    Py_DECREF(x1);
    Py_DECREF(x2);
    return r;
}

extern "C" QelOpResult op_VAR_OPERAND_VAR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *r = var_operand_var(es, static_cast<QelOp *>(insn)->u.row);
    if (!r || qel_stack_push_steal_fast(es->block, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
