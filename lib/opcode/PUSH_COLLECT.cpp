// PUSH_COLLECT nspec: opens a region whose running namespace is a new
// collector namespace under the running one; POP_COLLECT hands it out.
#include "extent_ops.h"

#include "../namespace.h"

extern "C" QelOpResult op_PUSH_COLLECT(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *nspec = op->u.obj;
    if (!nspec || !QelNamespaceSpec_CheckExact(nspec)) {
        PyErr_Format(PyExc_RuntimeError, "PUSH_COLLECT spec must be a NamespaceSpec, not %R",
                     nspec ? nspec : Py_None);
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *cur = es->namespace_;
    PyObject *parent =
        cur && (QelNamespace_Check(cur) || QelModuleNamespace_CheckExact(cur)) ? cur : nullptr;
    PyObject *ns = QelCollectorNamespace_New(parent, nspec);
    if (!ns) QEL_EXIT_RAISE(es, insn);
    if (!qel_dyn_push_collect(es, ns)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
