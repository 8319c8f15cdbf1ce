// PARAM_CONST name default: pushes the current value of the dynamic
// parameter name, or the pooled default when it has none; an unbound
// parameter is never an error here.
#include "param_ops.h"

#include "../stack.h"

extern "C" QelOpResult op_PARAM_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *v;
    int found = qel_param_value(es, row->f[0].obj, &v);
    if (found < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (!found) v = Py_NewRef(row->f[1].obj);
    if (qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
