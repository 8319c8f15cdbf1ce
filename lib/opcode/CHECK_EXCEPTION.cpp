// CHECK_EXCEPTION pops a class (or tuple of classes) and continues when the
// exception being handled matches it; with none being handled, or no match,
// it jumps.
#include "opcode/branch.h"

extern "C" QelOpResult op_CHECK_EXCEPTION(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *cls = qel_stack_pop_ref_fast(es->block);
    if (!cls) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    int match = type && type != Py_None && PyErr_GivenExceptionMatches(type, cls);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    Py_DECREF(cls);
    if (match) QEL_DISPATCH_NEXT(es, insn);
    QEL_JUMP(es, insn);
}
