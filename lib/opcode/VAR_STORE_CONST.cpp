// VAR_STORE_CONST stores the constant of field 1 under the name of field 0.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR_STORE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *ns = es->namespace_;
    if (!qel_frame_ns_ok(ns)) {
        qel_frame_ns_error(ns);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (QelNamespace_Store(ns, row->f[0].obj, row->f[1].obj) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
