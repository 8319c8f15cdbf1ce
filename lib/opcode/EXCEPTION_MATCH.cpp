// EXCEPTION_MATCH: pops a class (or tuple of classes) and pushes whether the
// exception being handled matches it by the host's exception match; False
// outside any handler.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

extern "C" QelOpResult op_EXCEPTION_MATCH(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *cls = qel_stack_pop_ref_fast(es->block);
    if (!cls) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *exc = PyErr_GetHandledException();
    int match = exc && PyErr_GivenExceptionMatches(exc, cls);
    Py_XDECREF(exc);
    Py_DECREF(cls);
    if (qel_stack_push_ref_fast(es->block, match ? Py_True : Py_False) < 0) {
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
