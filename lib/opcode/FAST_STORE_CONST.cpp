// FAST_STORE_CONST stores the constant of field 1 into the slot of field 0.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_STORE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    if (qel_ns_fast_store(qel_ns_cast(es->namespace_), row->f[0].imm, row->f[1].obj) < 0) {
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
