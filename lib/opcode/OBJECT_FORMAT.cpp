// OBJECT_FORMAT 1 | 2: replaces the top value x by format(x), or the top two
// values x, spec (spec on top) by format(x, spec). Any other count raises
// before the stack is touched.
#include "object_ops.h"

[[gnu::cold]] static void object_format_count_error() {
    PyErr_SetString(PyExc_RuntimeError, "OBJECT_FORMAT: only arg 1 or 2 supported");
}

extern "C" QelOpResult op_OBJECT_FORMAT(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    uint32_t n = static_cast<QelOp *>(insn)->arg;
    if (n != 1 && n != 2) [[unlikely]] {
        object_format_count_error();
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *spec = nullptr;
    if (n == 2) {
        spec = qel_object_pop(es);
        if (!spec) QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *x = qel_object_pop(es);
    if (!x) {
        Py_XDECREF(spec);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *r = qel_format(x, spec);
    Py_DECREF(x);
    Py_XDECREF(spec);
    if (!r || qel_object_push(es, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
