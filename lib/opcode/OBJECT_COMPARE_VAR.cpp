// OBJECT_COMPARE_VAR cmp a s b: pushes the chained comparison a cmp s cmp b,
// with a and b constants and s the value of a name in the frame namespace.
// The chain stops at the first false link and pushes that link's answer.
#include "object_ops.h"

#include "../eval/eval_obj.h"
#include "../operator.h"

extern "C" QelOpResult op_OBJECT_COMPARE_VAR(QelEvalState *es, void *insn, PyObject *val) {
    const QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *v = frame_ns_deref(es, row->f[2].obj);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    // The comparison may run host code: the constants are held for it like
    // the variable's value.
    PyObject *args[3] = {Py_NewRef(row->f[1].obj), v, Py_NewRef(row->f[3].obj)};
    PyObject *r = qel_compare_reduce(static_cast<int>(row->f[0].imm), args, 3);
    Py_DECREF(args[0]);
    Py_DECREF(v);
    Py_DECREF(args[2]);
    if (!r || qel_object_push(es, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
