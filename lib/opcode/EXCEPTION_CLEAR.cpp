// EXCEPTION_CLEAR: clears any raised host exception and the exception being
// handled; nothing is pushed.
#include "handlers.h"

#include "../eval/eval_chain.h"

extern "C" QelOpResult op_EXCEPTION_CLEAR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyErr_Clear();
    PyErr_SetHandledException(nullptr);
    QEL_DISPATCH_NEXT(es, insn);
}
