// VAR_INPLACE_CONST: name op= constant (operator, name, constant). The frame
// namespace is checked again before the store, since the operator may run
// host code that changes the frame.
#include "opcode/access.h"
#include "opcode/release.h"
#include "opcode/var_slot.h"

#include "eval/eval_electors.h"
#include "operator.h"

// The update through the namespace unit and the in-place fold.
[[gnu::noinline]] static QelOpResult var_inplace_const_general(QelEvalState *es, void *insn,
                                                               PyObject *) {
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

// The release of the slot's old value when it was the last reference.
[[gnu::cold, gnu::noinline]] static QelOpResult var_inplace_const_dealloc(QelEvalState *es,
                                                                          void *insn,
                                                                          PyObject *old) {
    Py_DECREF(old);
    QEL_DISPATCH_NEXT(es, insn);
}

// A name bound to a raw slot whose int or float the in-place kernel can
// update without an allocation (the slot's sole value rewritten in place, or
// a shared small int stored) takes no call and runs no host code, so nothing
// can change the frame between the read and the store; everything else is
// the general update.
extern "C" QelOpResult op_VAR_INPLACE_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    Py_ssize_t i = qel_var_raw_slot(es, row->f[1].obj);
    if (i < 0) [[unlikely]]
        QEL_TAIL_RETURN var_inplace_const_general(es, insn, val);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *cur = ns->fast[i];
    if (!cur) [[unlikely]]
        QEL_TAIL_RETURN var_inplace_const_general(es, insn, val);
    int op = (int)row->f[0].imm;
    PyObject *small;
    int done = qel_el_num_update(op, cur, row->f[2].obj, &small);
    if (done == 1) QEL_DISPATCH_NEXT(es, insn);
    if (done == 0) QEL_TAIL_RETURN var_inplace_const_general(es, insn, val);
    ns->fast[i] = small;
    if (!qel_release_unless_last(cur)) QEL_TAIL_RETURN var_inplace_const_dealloc(es, insn, cur);
    QEL_DISPATCH_NEXT(es, insn);
}
