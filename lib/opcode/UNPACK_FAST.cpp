// UNPACK_FAST k1 k2: pops a sequence of exactly two items and stores item 0
// into fast slot k1 and item 1 into fast slot k2 of the frame namespace. Both
// indexes are checked against the namespace before anything is popped.
#include "unpack_ops.h"

#include "../namespace.h"

// The frame namespace when it has fast slots and both indexes lie below its
// slot count; otherwise NULL with the NameError set.
static QelNamespace *unpack_fast_ns(QelEvalState *es, uint32_t k1, uint32_t k2) {
    PyObject *ns = es->namespace_;
    if (ns && QelNamespace_CheckFast(ns)) {
        uint32_t count = qel_ns_cast(ns)->u.fast.fast_count;
        if (k1 < count && k2 < count) return qel_ns_cast(ns);
    }
    PyErr_SetString(PyExc_NameError, "UNPACK_FAST fast index out of bounds");
    return nullptr;
}

// Pops the pair and stores both items. 0, or -1 with an exception set.
static int unpack_fast(QelEvalState *es, uint32_t k1, uint32_t k2) {
    QelNamespace *ns = unpack_fast_ns(es, k1, k2);
    if (!ns) return -1;
    PyObject *a, *b;
    if (qel_unpack_pop_pair(es, "UNPACK_FAST", &a, &b) < 0) return -1;
    // Releasing the sequence, or a cell's store, may run host code; the
    // namespace is held by the frame, so the pointer taken above stays valid.
    int rc = qel_ns_fast_store(ns, k1, a);
    if (rc == 0) rc = qel_ns_fast_store(ns, k2, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return rc;
}

// The common case, taken by the handler itself: the pair is an exact tuple
// or list of two items on top of the current segment and both slots lie in
// the frame namespace. The general path would pop it, take both items,
// release it and store them in order; so does this one, without the calls.
// 1 done, 0 not this case (nothing done), -1 a store failed.
static inline int unpack_fast_pair_here(QelEvalState *es, uint32_t k1, uint32_t k2) {
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *ns = es->namespace_;
    if (!seg || !seg->len || !ns || !QelNamespace_CheckFast(ns)) return 0;
    QelNamespace *q = qel_ns_cast(ns);
    if (k1 >= q->u.fast.fast_count || k2 >= q->u.fast.fast_count) return 0;
    PyObject *seq = seg->objs[seg->len - 1];
    PyObject *const *items;
    if (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) {
        items = &PyTuple_GET_ITEM(seq, 0);
    } else if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2) {
        items = &PyList_GET_ITEM(seq, 0);
    } else {
        return 0;
    }
    PyObject *a = Py_NewRef(items[0]);
    PyObject *b = Py_NewRef(items[1]);
    seg->len--;
    Py_DECREF(seq);
    if (qel_ns_fast_store_steal(q, k1, a) < 0) {
        Py_DECREF(b);
        return -1;
    }
    return qel_ns_fast_store_steal(q, k2, b) < 0 ? -1 : 1;
}

extern "C" QelOpResult op_UNPACK_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    int here = unpack_fast_pair_here(es, row->f[0].imm, row->f[1].imm);
    if (here > 0) [[likely]] QEL_DISPATCH_NEXT(es, insn);
    if (here < 0 || unpack_fast(es, row->f[0].imm, row->f[1].imm) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
