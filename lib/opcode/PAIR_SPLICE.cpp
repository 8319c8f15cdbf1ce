// PAIR_SPLICE n: replaces the top n values by one proper list of all their
// elements, deepest value first. Nil and bracket-nil add nothing, a pair adds
// the elements of its chain (an improper tail as a last element), an exact
// tuple its items and anything else the items of its iterator. The result is
// made of plain pairs; with no elements at all it is nil.
#include "pair_ops.h"

#include "../compat.h"
#include "../owned.h"

[[gnu::cold]] static void splice_circular_error() {
    PyErr_SetString(PyExc_ValueError, "PAIR_SPLICE cannot splice a circular list");
}

// Adds the elements of one value to the list. 0, or -1 with an exception set.
static int splice_extend(PyObject *list, PyObject *v) {
    if (QelNil_Check(v)) return 0;
    qel::OwnObj iter;
    if (QelPair_Check(v)) {
        // The elements of a circular chain never end; refuse it before the
        // list grows without bound.
        if (QelPair_IsRecursive(v)) {
            splice_circular_error();
            return -1;
        }
        iter = qel::OwnObj::steal(QelPair_Unpack(v));
    } else if (PyTuple_CheckExact(v)) {
        iter = qel::OwnObj::borrow(v);
    } else {
        iter = qel::OwnObj::steal(PyObject_GetIter(v));
    }
    if (!iter) return -1;
    PyObject *same = qelvani_List_ExtendRet(list, iter.get());
    if (!same) return -1;
    Py_DECREF(same);
    return 0;
}

// The spliced list of the top n values (which stay on the stack), or NULL.
static PyObject *splice_build(QelEvalState *es, unsigned n) {
    PyObject **items = qel_pair_tail_ptr(es, n);
    if (!items) return nullptr;
    qel::OwnObj list = qel::OwnObj::steal(PyList_New(0));
    if (!list) return nullptr;
    for (unsigned i = 0; i < n; ++i) {
        // Host code run by an iterator may move the segment; read the slot
        // again for every value and hold the value while it is consumed.
        items = qel_pair_tail_ptr(es, n);
        if (!items) return nullptr;
        qel::OwnObj v = qel::OwnObj::borrow(items[i]);
        if (splice_extend(list.get(), v.get()) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(list.get()) == 0) return Py_NewRef(Qel_Nil);
    if (PyList_Append(list.get(), Qel_Nil) < 0) return nullptr;
    return QelPair_Cons(list.get());
}

extern "C" QelOpResult op_PAIR_SPLICE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    unsigned n = op->arg;
    if (n == 0) {
        if (qel_pair_push(es, Py_NewRef(Qel_Nil)) < 0) QEL_EXIT_RAISE(es, insn);
        QEL_DISPATCH_NEXT(es, insn);
    }
    PyObject *result = splice_build(es, n);
    if (!result) QEL_EXIT_RAISE(es, insn);
    if (QelStack_Drop(es->block, n) < 0) {
        Py_DECREF(result);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_pair_push(es, result) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
