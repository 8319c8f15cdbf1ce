// UNPACK_VAR s1 s2: pops a sequence of exactly two items and stores item 0
// under s1 and item 1 under s2 in the frame namespace. When the second store
// fails, s1 keeps its new value.
#include "frame_ns.h"
#include "unpack_ops.h"

// Pops the pair and stores both items. 0, or -1 with an exception set.
static int unpack_var(QelEvalState *es, PyObject *s1, PyObject *s2) {
    PyObject *a, *b;
    if (qel_unpack_pop_pair(es, "UNPACK_VAR", &a, &b) < 0) return -1;
    int rc = frame_ns_store(es, s1, a);
    if (rc == 0) rc = frame_ns_store(es, s2, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return rc;
}

extern "C" QelOpResult op_UNPACK_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    if (unpack_var(es, row->f[0].obj, row->f[1].obj) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
