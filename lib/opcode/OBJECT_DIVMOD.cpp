// OBJECT_DIVMOD 2: replaces the top two values a, b (b on top) by the pair
// divmod(a, b). Any other count raises before the stack is touched.
#include "object_ops.h"

[[gnu::cold]] static void object_divmod_count_error() {
    PyErr_SetString(PyExc_RuntimeError, "OBJECT_DIVMOD: only arg 2 supported");
}

extern "C" QelOpResult op_OBJECT_DIVMOD(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (static_cast<QelOp *>(insn)->arg != 2) [[unlikely]] {
        object_divmod_count_error();
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *b = qel_object_pop(es);
    if (!b) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *a = qel_object_pop(es);
    if (!a) {
        Py_DECREF(b);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *r = PyNumber_Divmod(a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    if (!r || qel_object_push(es, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
