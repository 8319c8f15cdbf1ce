// FAST_FORMAT_CONST pushes the operand's value formatted with the constant
// specification of field 1.
#include "opcode/access.h"
#include "opcode/format_fast.h"

// The value is held across the format, which may run host code.
extern "C" QelOpResult op_FAST_FORMAT_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    PyObject *spec = row->f[1].obj;
    if (!PyUnicode_Check(spec)) [[unlikely]]
        QEL_TAIL_RETURN qel_access::var_format<qel_access::Src::Fast, true>(es, insn, val);
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[0].imm);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *s = qel_format(v, spec);
    Py_DECREF(v);
    if (!s || qel_stack_push_steal_fast(es->block, s) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
