// EXCEPTION: pushes the exception being handled, or None outside any
// handler. The host keeps the handled exception as an instance, so its type
// and traceback are those of the value pushed.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

extern "C" QelOpResult op_EXCEPTION(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *exc = PyErr_GetHandledException();
    if (!exc) exc = Py_NewRef(Py_None);
    if (qel_stack_push_steal_fast(es->block, exc) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
