// VAR_INPLACE_CONST: name op= constant (operator, name, constant). The frame
// namespace is checked again before the store, since the operator may run
// host code that changes the frame.
#include "opcode/access.h"

#include "operator.h"

extern "C" QelOpResult op_VAR_INPLACE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *name = row->f[1].obj;
    PyObject *cur = frame_ns_deref(es, name);
    if (!cur) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *pair[2] = {cur, row->f[2].obj};
    PyObject *res = qel_inplace_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(cur);
    if (!res) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *ns = es->namespace_;
    int rc = qel_frame_ns_ok(ns) ? QelNamespace_Store(ns, name, res) : (qel_frame_ns_error(ns), -1);
    Py_DECREF(res);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
