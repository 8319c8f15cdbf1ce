// POP_PARAM: closes a parameter extent. The context's cells are what they were
// before the matching PUSH_PARAM again, and the values left on the extent's
// segment move to the enclosing block.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_PARAM(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (qel_dyn_pop_param(es, es->dyn_top) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
