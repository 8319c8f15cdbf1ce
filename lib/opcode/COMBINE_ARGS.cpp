// COMBINE_ARGS n: replaces the top n sequences by one tuple of all their
// items in stack order; any iterable is accepted. One exact tuple is passed
// on as it is.
#include "build_ops.h"

#include "../owned.h"

// The tuple of one popped value: the value itself when it is exactly a tuple.
static PyObject *combine_one(QelEvalState *es) {
    PyObject *s = qel_stack_pop_ref_fast(es->block);
    if (!s || PyTuple_CheckExact(s)) return s;
    PyObject *t = PySequence_Tuple(s);
    Py_DECREF(s);
    return t;
}

// The list of the items of the top n values (which stay on the stack), or
// NULL with an exception set.
static PyObject *combine_list(QelEvalState *es, size_t n) {
    qel::OwnObj list = qel::OwnObj::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; i++) {
        // Iterating a value runs host code, which may move the segment: read
        // the slot again for every value and hold the value while it is read.
        PyObject **items = qel_stack_tail_ptr_fast(*es->block, n);
        if (!items) return nullptr;
        qel::OwnObj s = qel::OwnObj::borrow(items[i]);
        if (PyList_Extend(list.get(), s.get()) < 0) return nullptr;
    }
    return list.release();
}

// The combined tuple of the top n values (n >= 2), or NULL with an exception
// set. An underrun leaves the stack alone; once the values are found they are
// dropped in every outcome.
static PyObject *combine_many(QelEvalState *es, size_t n) {
    if (!qel_stack_tail_ptr_fast(*es->block, n)) return nullptr;
    PyObject *list = combine_list(es, n);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    if (!list) return nullptr;
    PyObject *t = PyList_AsTuple(list);
    Py_DECREF(list);
    return t;
}

extern "C" QelOpResult op_COMBINE_ARGS(QelEvalState *es, void *insn, PyObject *val) {
    size_t n = static_cast<QelOp *>(insn)->arg;
    qel_eval_sync_pc(es, insn);
    PyObject *t = n == 0 ? PyTuple_New(0) : n == 1 ? combine_one(es) : combine_many(es, n);
    if (!t || qel_stack_push_steal_fast(es->block, t) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
