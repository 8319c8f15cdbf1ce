// PUSH_NS nspec names: opens a region with a namespace of its own, made from
// the NamespaceSpec under the running namespace. With a tuple of n names, the
// n top values are bound to them, the deepest value to the first name, and
// leave the stack.
#include "extent_ops.h"

#include "../namespace.h"

extern "C" QelOpResult op_PUSH_NS(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    // The operands are borrowed from the code, which the running frame holds.
    PyObject *nspec = op->u.row->f[0].obj;
    PyObject *names = op->u.row->f[1].obj;
    if (!nspec || !QelNamespaceSpec_CheckExact(nspec)) {
        PyErr_Format(PyExc_RuntimeError, "PUSH_NS spec must be a NamespaceSpec, not %R",
                     nspec ? nspec : Py_None);
        QEL_EXIT_RAISE(es, insn);
    }
    if (!names || (names != Py_None && !PyTuple_CheckExact(names))) {
        PyErr_Format(PyExc_RuntimeError, "PUSH_NS names must be tuple or None, not %R",
                     names ? names : Py_None);
        QEL_EXIT_RAISE(es, insn);
    }
    Py_ssize_t n = names == Py_None ? 0 : PyTuple_GET_SIZE(names);
    PyObject **values = nullptr;
    if (n > 0) {
        values = es->block ? qel_stack_tail_ptr_fast(*es->block, static_cast<size_t>(n)) : nullptr;
        if (!values) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "PUSH_NS stack underrun");
            QEL_EXIT_RAISE(es, insn);
        }
    }
    PyObject *ns = QelNamespace_FromSpec(nspec, es->namespace_);
    if (!ns) QEL_EXIT_RAISE(es, insn);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (QelNamespace_Store(ns, PyTuple_GET_ITEM(names, i), values[i]) < 0) {
            Py_DECREF(ns);
            QEL_EXIT_RAISE(es, insn);
        }
    }
    if (n > 0 && qel_stack_drop_noerr_fast(es->block, static_cast<size_t>(n)) < 0) {
        Py_DECREF(ns);
        PyErr_SetString(PyExc_RuntimeError, "PUSH_NS stack underrun");
        QEL_EXIT_RAISE(es, insn);
    }
    if (!qel_dyn_push_ns(es, ns)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
