// GLOBALS: pushes the outermost namespace of the frame namespace's parent
// chain (for module code, the module namespace). It is pushed as it is, not
// revealed to the collector.
#include "import_ops.h"

#include "../stack.h"

// Raises the error of a frame without a namespace to start from.
[[gnu::cold]] static void globals_missing(void) {
    PyErr_SetString(PyExc_RuntimeError, "GLOBALS: namespace is NULL");
}

extern "C" QelOpResult op_GLOBALS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *globals = qel_frame_globals(es);
    if (!globals) {
        globals_missing();
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (qel_stack_push_ref_fast(es->block, globals) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
