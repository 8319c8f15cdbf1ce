// UNPACK_STAR left right: pops a sequence of at least left + right items and
// pushes the right tail last first, then the middle as a tuple, then the left
// head last first. Popping then gives seq[0] .. seq[left-1], the middle
// tuple, and seq[L-right] .. seq[L-1].
#include "unpack_ops.h"

// A new tuple of items[lo .. hi), or NULL with an exception set.
static PyObject *unpack_middle(PyObject *const *items, Py_ssize_t lo, Py_ssize_t hi) {
    PyObject *mid = PyTuple_New(hi - lo);
    if (!mid) return nullptr;
    for (Py_ssize_t i = lo; i < hi; ++i) PyTuple_SET_ITEM(mid, i - lo, Py_NewRef(items[i]));
    return mid;
}

// The whole instruction short of dispatch. The middle tuple is made before
// anything is pushed, so that an allocation failure pushes nothing. 0, or -1
// with an exception set (the values pushed so far stay).
static int unpack_star(QelEvalState *es, uint32_t left, uint32_t right) {
    uint64_t need = static_cast<uint64_t>(left) + right;
    if (need == 0) {
        PyErr_SetString(PyExc_ValueError, "UNPACK_STAR requires left + right > 0");
        return -1;
    }
    PyObject *seq = QelEvalState_PopUnpackSequence(es, static_cast<Py_ssize_t>(need), 0,
                                                   "UNPACK_STAR");
    if (!seq) return -1;
    PyObject *const *items = PySequence_Fast_ITEMS(seq);
    Py_ssize_t len = PySequence_Fast_GET_SIZE(seq);
    Py_ssize_t tail = len - right;
    int rc = -1;
    PyObject *mid = unpack_middle(items, left, tail);
    if (mid) {
        if (qel_unpack_push_reversed(es, items, tail, len) < 0) {
            Py_DECREF(mid);
        } else if (qel_stack_push_steal_fast(es->block, mid) == 0) {  // a failed push releases mid
            rc = qel_unpack_push_reversed(es, items, 0, left);
        }
    }
    Py_DECREF(seq);
    return rc;
}

extern "C" QelOpResult op_UNPACK_STAR(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    if (unpack_star(es, row->f[0].imm, row->f[1].imm) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
