// OBJECT_COMPARE_FAST cmp a k b: pushes the chained comparison a cmp v cmp b,
// with a and b constants and v the value of fast slot k. A raw slot and a
// plain or constant reference are read inline; an empty raw slot raises the
// unbound-name error and other references are dereferenced by their type.
#include "object_ops.h"

#include "../namespace.h"
#include "../operator.h"

extern "C" QelOpResult op_OBJECT_COMPARE_FAST(QelEvalState *es, void *insn, PyObject *val) {
    const QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[2].imm);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    // The comparison may run host code: the constants are held for it like
    // the slot's value.
    PyObject *args[3] = {Py_NewRef(row->f[1].obj), v, Py_NewRef(row->f[3].obj)};
    PyObject *r = qel_compare_reduce(static_cast<int>(row->f[0].imm), args, 3);
    Py_DECREF(args[0]);
    Py_DECREF(v);
    Py_DECREF(args[2]);
    if (!r || qel_object_push(es, r) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
