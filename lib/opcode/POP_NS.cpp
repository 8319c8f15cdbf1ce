// POP_NS: closes a namespace region; the values left on its segment move to
// the enclosing block and the running namespace is the enclosing one again.
#include "extent_ops.h"

extern "C" QelOpResult op_POP_NS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (qel_dyn_pop_ns(es, es->dyn_top) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
