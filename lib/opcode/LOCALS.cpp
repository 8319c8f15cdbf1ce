// LOCALS: pushes the current namespace (the one a namespace or collect
// extent may have put in place of the frame's), revealed: it and its
// ancestors become tracked by the host's collector, since the value may now
// be kept anywhere.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../namespace.h"
#include "../stack.h"

// Raises the error of code running without a current namespace, which a
// code frame never does.
[[gnu::cold]] static void locals_missing(void) {
    PyErr_SetString(PyExc_RuntimeError, "LOCALS: namespace is NULL");
}

extern "C" QelOpResult op_LOCALS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *ns = QelNamespace_Reveal(es->namespace_);
    if (!ns) {
        locals_missing();
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (qel_stack_push_steal_fast(es->block, ns) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
