// PARAM name has_default: pushes the current value of the dynamic parameter
// name. With has_default nonzero a default lies on the stack: it is replaced
// by a bound value and left as the result when the parameter has none.
#include "param_ops.h"

#include "../stack.h"

// Raises the NameError of a parameter read without binding or default.
[[gnu::cold]] static int param_unbound(PyObject *name) {
    PyErr_Format(PyExc_NameError, "Param %S has no binding and no default", name);
    return -1;
}

// The whole instruction short of dispatch. 0, or -1 with an exception set.
static int param_read(QelEvalState *es, const QelExtra *row) {
    PyObject *name = row->f[0].obj;
    bool has_default = row->f[1].imm != 0;
    PyObject *v;
    int found = qel_param_value(es, name, &v);
    if (found < 0) return -1;
    if (!found) return has_default ? 0 : param_unbound(name);
    if (has_default && qel_stack_drop1_fast(es->block) < 0) {
        Py_DECREF(v);
        return -1;
    }
    return qel_stack_push_steal_fast(es->block, v);
}

extern "C" QelOpResult op_PARAM(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (param_read(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
