// POP_CC: closes a call/cc body.
#include "cont_ops.h"

extern "C" QelOpResult op_POP_CC(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (qel_dyn_pop_cc(es, es->dyn_top) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
