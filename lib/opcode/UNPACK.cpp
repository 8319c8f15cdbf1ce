// UNPACK n: pops a sequence of exactly n items and pushes them last first,
// so that item 0 ends on top. n = 0 accepts an empty sequence and pushes
// nothing.
#include "unpack_ops.h"

// Pushes the items of the popped sequence and releases it. 0, or -1 with an
// exception set (the items pushed so far stay).
static int unpack_push(QelEvalState *es, unsigned n) {
    PyObject *seq = QelEvalState_PopUnpackSequence(es, n, 1, "UNPACK");
    if (!seq) return -1;
    int rc = qel_unpack_push_reversed(es, PySequence_Fast_ITEMS(seq), 0, n);
    Py_DECREF(seq);
    return rc;
}

extern "C" QelOpResult op_UNPACK(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (unpack_push(es, static_cast<QelOp *>(insn)->arg) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
