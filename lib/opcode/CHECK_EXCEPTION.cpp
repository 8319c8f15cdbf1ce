// CHECK_EXCEPTION pops a class (or tuple of classes) and continues when the
// exception being handled matches it; with none being handled, or no match,
// it jumps.
#include "opcode/branch.h"

// The match when the drive has no thread state in hand: the host finds the
// handled exception.
[[gnu::cold]] static int handled_matches_looked_up(PyObject *cls) {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    int match = type && type != Py_None && PyErr_GivenExceptionMatches(type, cls);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return match;
}

extern "C" QelOpResult op_CHECK_EXCEPTION(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *cls = qel_stack_pop_ref_fast(es->block);
    if (!cls) QEL_EXIT_RAISE_SYNCED(es);
    int match;
    if (PyThreadState *ts = es->tstate) [[likely]] {
        // The handled exception stays held by the thread while the match,
        // which runs no host code, reads its class.
        PyObject *value = QelExc_HandledOn(ts);
        match = value && value != Py_None &&
                PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(value)), cls);
    } else {
        match = handled_matches_looked_up(cls);
    }
    Py_DECREF(cls);
    if (match) QEL_DISPATCH_NEXT(es, insn);
    QEL_JUMP(es, insn);
}
