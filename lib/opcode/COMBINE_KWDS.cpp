// COMBINE_KWDS n: replaces the top n mappings by one new dict merging them in
// stack order; a key present in several takes the value of the last one.
#include "build_ops.h"

#include "../owned.h"

// A merge that failed because the value is no mapping reports it the way a
// call with ** does; other errors pass unchanged.
[[gnu::cold]] static void combine_kwds_error(PyObject *m) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
        return;
    PyErr_Format(PyExc_TypeError, "argument after **: must be a mapping, not %.100s",
                 Py_TYPE(m)->tp_name);
}

// Merges the top n values (which stay on the stack) into d. 0, or -1 with an
// exception set.
static int combine_kwds_merge(QelEvalState *es, PyObject *d, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Reading a mapping runs host code, which may move the segment: read
        // the slot again for every value and hold the value while it is read.
        PyObject **items = qel_stack_tail_ptr_fast(*es->block, n);
        if (!items) return -1;
        qel::OwnObj m = qel::OwnObj::borrow(items[i]);
        if (PyDict_Merge(d, m.get(), 1) < 0) {
            combine_kwds_error(m.get());
            return -1;
        }
    }
    return 0;
}

// The merged dict of the top n values, or NULL with an exception set. An
// underrun leaves the stack alone; once the values are found they are
// dropped in every outcome.
static PyObject *combine_kwds(QelEvalState *es, size_t n) {
    PyObject *d = PyDict_New();
    if (!d || n == 0) return d;
    if (!qel_stack_tail_ptr_fast(*es->block, n)) {
        Py_DECREF(d);
        return nullptr;
    }
    int rc = combine_kwds_merge(es, d, n);
    if (rc < 0) Py_CLEAR(d);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    return d;
}

extern "C" QelOpResult op_COMBINE_KWDS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *d = combine_kwds(es, static_cast<QelOp *>(insn)->arg);
    if (!d || qel_stack_push_steal_fast(es->block, d) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
