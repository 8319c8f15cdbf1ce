// VAR_OPERAND_CONST op s c: pushes s op c, the variable s read from the frame
// namespace and c a pooled constant. No body is elected: one resolve and one
// call of the operator.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../eval/eval_obj.h"
#include "../operator.h"
#include "../stack.h"

extern "C" QelOpResult op_VAR_OPERAND_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *args[2] = {frame_ns_deref(es, row->f[1].obj), row->f[2].obj};
    if (!args[0]) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *r = qel_operand_reduce((int)row->f[0].imm, args, 2);
    Py_DECREF(args[0]);
    if (!r || qel_stack_push_steal_fast(es->block, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
