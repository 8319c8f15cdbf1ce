// CHECK_COMPARE_VAR compares two operands, each the value of a name or (by
// the CMPSRC bits 0x10 and 0x20) a constant; it continues when the comparison
// holds and jumps to the field-3 target when it does not.
#include "opcode/branch.h"

extern "C" QelOpResult op_CHECK_COMPARE_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    uint32_t src = row->f[0].imm;
    PyObject *left = (src & 0x10) ? Py_NewRef(row->f[1].obj) : frame_ns_deref(es, row->f[1].obj);
    if (!left) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = (src & 0x20) ? Py_NewRef(row->f[2].obj) : frame_ns_deref(es, row->f[2].obj);
    if (!right) {
        Py_DECREF(left);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *args[2] = {left, right};
    int holds = qel_compare_chain((int)(src & 0x0F), args, 2);
    Py_DECREF(left);
    Py_DECREF(right);
    if (holds < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (holds) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, row->f[3].target);
}
