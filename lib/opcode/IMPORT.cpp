// IMPORT name level leaf bind: imports a module and stores it in the current
// namespace under bind; with leaf nonzero the module named itself, else its
// top-level package.
#include "frame_ns.h"
#include "import_ops.h"

// The whole instruction short of dispatch. 0, or -1 with an exception set.
static int import_bind(QelEvalState *es, const QelExtra *row) {
    PyObject *module = qel_import_module(es, row->f[0].obj, row->f[1].imm, row->f[2].imm);
    if (!module) return -1;
    int rc = frame_ns_store(es, row->f[3].obj, module);
    Py_DECREF(module);
    return rc;
}

extern "C" QelOpResult op_IMPORT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (import_bind(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
