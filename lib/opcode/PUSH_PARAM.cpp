// PUSH_PARAM names: opens a parameter extent. The top len(names) values, the
// deepest for the first name, become fresh cells that shadow the running
// context's cells for those names until the extent closes.
#include "extent_ops.h"

extern "C" QelOpResult op_PUSH_PARAM(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    // The names are borrowed from the code, which the running frame holds.
    PyObject *names = op->u.obj;
    if (!names || !PyTuple_CheckExact(names)) {
        PyErr_Format(PyExc_TypeError, "PUSH_PARAM names must be a tuple, not %R", names ? names : Py_None);
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *bindings = QelStack_PopTailDictFromNames(es->block, names);
    if (!bindings) QEL_EXIT_RAISE(es, insn);
    QelDynNode *node = qel_dyn_push_param_dict(es, bindings);
    Py_DECREF(bindings);
    if (!node) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
